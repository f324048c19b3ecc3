// The lazer page: the integration switch, each registered lazer installation with its health
// report and collections, and the rescan.

import { Said } from '../notices/StatusLine';
import { useEffect, useMemo, useState } from 'preact/hooks';

import { type NativeApiTable, isDesktopShell } from '../bridge/native';
import { caption, fill, formatCount } from '../i18n/locale';
import { Mixed } from '../i18n/Ltr';
import type { Language } from '../storage';
import { LAZER_TEXTS } from './texts';
import './lazer.css';
import type { InstallationRecord, LazerCollection, LazerHealthReport } from '../bridge/records';

interface Props {
  language: Language;
  api: Pick<NativeApiTable, 'lazerLibraryHealth' | 'scanLazerCollections'>;
  installations: InstallationRecord[];
  onScan: () => void;
  onCancelScan: () => void;
  scanBusy: boolean;
  onAdd: () => void;
  experimentalOptIn: boolean;
  optInBusy: boolean;
  onToggleOptIn: (enabled: boolean) => void;
  onSelectCollection: (installation: InstallationRecord, collection: LazerCollection) => void;
  notice: string;
}

interface Reading {
  health: Record<number, LazerHealthReport>;
  collections: Record<number, LazerCollection[]>;
  // Installations still to be read, and how many there are in all.
  progress: { done: number; total: number; name: string } | null;
}

const EMPTY: Reading = { health: {}, collections: {}, progress: null };

// Only a verdict the companion vouches for earns the check mark.
export function stateBadge(report: LazerHealthReport, language: Language): string {
  const state = report.compatibilityState;
  if (state === 'unverified') return LAZER_TEXTS[language].stateUnverified;
  const text = state ?? 'Read-only';
  const supported = report.ok === true && state !== 'unsupported';
  return supported ? `✓ ${text}` : text;
}

export function schemaBadge(report: LazerHealthReport, language: Language): string {
  const version = report.configuredSchemaVersion ?? report.schemaVersion ?? 52;
  const actual =
    report.actualSchemaVersion !== null && report.actualSchemaVersion !== undefined
      ? `v${report.actualSchemaVersion}`
      : LAZER_TEXTS[language].actualUnavailable;
  return `Schema: v${version} (actual: ${actual})`;
}

export function LazerStatusPage(props: Props) {
  const { language, api, installations, experimentalOptIn, optInBusy, scanBusy, notice } = props;
  const texts = LAZER_TEXTS[language];
  const lazer = useMemo(() => installations.filter((i) => i.kind === 'lazer'), [installations]);
  // The reports are read again only when what they depend on changes, not on every new list.
  const readKey = JSON.stringify([experimentalOptIn, lazer.map((i) => [i.id, i.path, i.available])]);
  const [reading, setReading] = useState<Reading>(EMPTY);

  useEffect(() => {
    let current = true;
    if (lazer.length === 0 || !isDesktopShell() || !experimentalOptIn) {
      setReading(EMPTY);
      return () => undefined;
    }
    // Each command runs the companion; they run one after another so the window is never
    // waiting on a whole batch, and the page shows how far it got.
    const run = async () => {
      const health: Record<number, LazerHealthReport> = {};
      const collections: Record<number, LazerCollection[]> = {};
      for (let i = 0; i < lazer.length; i += 1) {
        const installation = lazer[i];
        setReading({
          health: { ...health },
          collections: { ...collections },
          progress: { done: i, total: lazer.length, name: installation.name },
        });
        try {
          const report = await api.lazerLibraryHealth(installation.id);
          if (!current) return;
          const list = await api.scanLazerCollections(installation.id);
          if (!current) return;
          health[installation.id] = report;
          collections[installation.id] = Array.isArray(list) ? list : [];
        } catch {
          // this installation shows no badges; the others are not affected
          if (!current) return;
        }
      }
      setReading({ health, collections, progress: null });
    };
    void run();
    return () => {
      current = false;
    };
  }, [readKey]);

  return (
    <section class="page lazer-page" data-section="lazer">
      <p class="page-eyebrow">{caption(language, 'QUARNS / LAZER')}</p>
      <h1 class="page-title">{texts.title}</h1>
      <p class="page-intro">
        <Mixed text={texts.intro} />
      </p>
      {notice.trim() !== '' && (
        <p class="status-line" role="status" aria-live="polite">
          <span class="live-dot" aria-hidden="true" />
          <Said text={notice} language={language} />
        </p>
      )}
      <div class={experimentalOptIn ? 'lazer-opt-in-card is-on' : 'lazer-opt-in-card is-off'}>
        <h2>{texts.experimentalTitle}</h2>
        <p>{texts.experimentalNote}</p>
        <label class="lazer-opt-in-switch">
          <input
            type="checkbox"
            checked={experimentalOptIn}
            disabled={optInBusy}
            onChange={(event) => props.onToggleOptIn((event.currentTarget as HTMLInputElement).checked)}
          />
          <span>{texts.enableExperimental}</span>
          {optInBusy && <small>{texts.saving}</small>}
        </label>
      </div>
      <div class="library-heading">
        <div>
          <p class="page-eyebrow">{caption(language, '01 / CLIENTS')}</p>
          <h2>{texts.detectedTitle}</h2>
        </div>
        <div class="lazer-actions">
          {scanBusy ? (
            <button type="button" class="button" onClick={props.onCancelScan}>
              {texts.cancelScan}
            </button>
          ) : (
            <button
              type="button"
              class="button button-ink"
              disabled={!experimentalOptIn || optInBusy}
              onClick={props.onScan}
            >
              ↻ {texts.scanLibrary}
            </button>
          )}
          <button type="button" class="button button-coral" onClick={props.onAdd}>
            + {texts.addLazerFolder}
          </button>
        </div>
      </div>
      {reading.progress && (
        <p class="lazer-progress" role="status" aria-live="polite">
          <span class="activity-indicator is-working" aria-hidden="true" />
          {fill(texts.reading, {
            name: reading.progress.name,
            n: reading.progress.done + 1,
            total: reading.progress.total,
          })}
        </p>
      )}
      {lazer.length === 0 ? (
        <div class="empty-state">
          <span class="empty-orbit" aria-hidden="true">
            ⌕
          </span>
          <strong>{texts.noInstallation}</strong>
          <p>
            <Mixed text={texts.noInstallationText} />
          </p>
          <button type="button" class="button button-coral" onClick={props.onAdd}>
            + {texts.addInstallation}
          </button>
        </div>
      ) : (
        <div class="lazer-installations">
          {lazer.map((installation) => {
            const report = reading.health[installation.id];
            const collections = reading.collections[installation.id] ?? [];
            return (
              <article key={installation.id} class="install-card lazer-install-card">
                <span class="client-mark is-lazer" aria-hidden="true">
                  L
                </span>
                <div class="lazer-install-body">
                  <strong dir="auto">{installation.name}</strong>
                  <code dir="ltr">{installation.path}</code>
                  {report && (
                    <div class="lazer-badges">
                      <span class="share-status-pill">{stateBadge(report, language)}</span>
                      <span class="share-status-pill">{schemaBadge(report, language)}</span>
                      <span class="share-status-pill">
                        {report.lockPresent === true ? texts.lockPresent : texts.lockClean}
                      </span>
                      <span class="share-status-pill">
                        {formatCount(report.beatmapSetCount ?? 0, language)} {texts.sets}
                      </span>
                      <span class="share-status-pill">
                        {formatCount(report.difficultyCount ?? 0, language)} {texts.diffs}
                      </span>
                      <span class="share-status-pill">
                        {formatCount(collections.length, language)} {texts.collections}
                      </span>
                    </div>
                  )}
                  {collections.length > 0 && (
                    <div class="lazer-collections">
                      <p>{texts.collectionsLabel}</p>
                      <ul>
                        {collections.map((collection, i) => (
                          <li key={`${i}:${collection.name}`}>
                            <span dir="auto">{collection.name}</span> ({formatCount(collection.beatmapCount, language)}{' '}
                            {texts.beatmaps})
                            <button
                              type="button"
                              class="button button-quiet"
                              disabled={!experimentalOptIn}
                              onClick={() => props.onSelectCollection(installation, collection)}
                            >
                              {texts.selectSharing}
                            </button>
                          </li>
                        ))}
                      </ul>
                    </div>
                  )}
                </div>
                <span class={installation.available ? 'availability available' : 'availability'}>
                  {installation.available ? texts.ready : texts.unavailable}
                </span>
              </article>
            );
          })}
        </div>
      )}
    </section>
  );
}
