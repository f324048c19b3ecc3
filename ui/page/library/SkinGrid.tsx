import { useState } from 'preact/hooks';

import { fill } from '../i18n/locale';
import type { MainTexts } from '../i18n/main';
import { skinIdentity } from './filters';
import { ShowMore, useDrawnCount } from './BeatmapList';
import './library.css';
import type { LocalSkinMeta } from '../bridge/records';
import { skinKey } from '../frame/state';

interface Props {
  skins: LocalSkinMeta[];
  t: MainTexts;
  selected: ReadonlySet<string>;
  onToggle: (key: string) => void;
}

export function SkinGrid({ skins, t, selected, onToggle }: Props) {
  const [n, more, drawn] = useDrawnCount(skins, skinIdentity);
  // The open panel follows its skin, wherever the skin is drawn.
  const [open, setOpen] = useState<string | null>(null);
  if (skins.length === 0) return null;
  const shown = Math.min(n, skins.length);
  return (
    <>
      <div class="skin-grid skins-grid">
        {skins.slice(0, Math.min(drawn, shown)).map((skin, i) => {
          const key = skinKey(skin);
          const on = selected.has(key);
          const isOpen = open === key;
          const detailId = `skin-detail-${i}`;
          return (
            <article
              key={key}
              class={['skin-card', on && 'is-selected', isOpen && 'is-open'].filter(Boolean).join(' ')}
            >
              <label class="content-select skin-select">
                <input
                  type="checkbox"
                  checked={on}
                  aria-label={fill(t.selectNamed, { name: skin.name })}
                  onChange={() => onToggle(key)}
                />
                <span class="content-select-box" aria-hidden="true" />
              </label>
              <div class={`skin-cover skin-tone-${i % 4}`}>
                <span class="skin-monogram">{skin.name.charAt(0).toUpperCase()}</span>
                <span class="skin-source">{skin.source.toUpperCase()}</span>
                <small class="skin-note">{t.skinIllustrative}</small>
              </div>
              <div class="skin-name" dir="auto">
                {skin.name}
              </div>
              <div class="skin-meta" dir="auto">
                {skin.creator === '' ? t.skinFallback : skin.creator} · {skin.file_count} {t.fileUnit}
              </div>
              <button
                type="button"
                class="text-action skin-details-button"
                aria-expanded={isOpen}
                aria-controls={detailId}
                onClick={() => setOpen(isOpen ? null : key)}
              >
                {t.skinDetails}
              </button>
              {isOpen && (
                <section id={detailId} class="skin-detail" aria-label={`${skin.name} ${t.skinDetails}`}>
                  <dl>
                    <dt>{t.mapSource}</dt>
                    <dd>{skin.source === 'lazer' ? 'osu!lazer' : 'osu!stable'}</dd>
                    <dt>{t.fileUnit}</dt>
                    <dd>{skin.file_count}</dd>
                    <dt>{t.skinLocation}</dt>
                    <dd>
                      <code dir="ltr">{skin.path}</code>
                    </dd>
                  </dl>
                </section>
              )}
            </article>
          );
        })}
      </div>
      {skins.length > shown && (
        <ShowMore
          label={t.skins}
          text={fill(t.showingSkins, { shown, total: skins.length })}
          button={t.showMoreSkins}
          onMore={more}
        />
      )}
    </>
  );
}
