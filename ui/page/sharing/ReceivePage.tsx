// The page that opens a share by its code: find it, choose items and difficulties, then save
// the archives into a folder or import them into osu!stable.

import { Said } from '../notices/StatusLine';
import { caption, dictionary, formatDate } from '../i18n/locale';
import type { Language } from '../storage';
import { CODE_LENGTH, RECEIVE_PIN_MAX, type ShareReceiving, chosenPaths, receiveRequest } from './receiving';
import { Ltr } from '../i18n/Ltr';
import { formatSize } from '../parts/format';
import { useSource } from '../store/store';
import { SHARE_TEXTS, type ShareTexts } from './texts';
import './share.css';
import type { InstallationRecord, ShareItem } from '../bridge/records';

interface Props {
  language: Language;
  status: string;
  busy: boolean;
  installations: InstallationRecord[];
  receiving: ShareReceiving;
}

// Content kinds in the page's words, sizes and times as every other page writes them.
const KINDS: Record<string, keyof ShareTexts> = { beatmap: 'kindBeatmap', skin: 'kindSkin' };
const kindLabel = (language: Language, kind: string): string =>
  Object.hasOwn(KINDS, kind) ? SHARE_TEXTS[language][KINDS[kind]] : kind;
// A time the page cannot read is shown as received. A date written in Persian runs right to
// left, so it is isolated but not forced left to right, as on My shares.
function Expiry({ language, at }: { language: Language; at: string }) {
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return <bdi dir="ltr">{at}</bdi>;
  return (
    <bdi>
      <time dateTime={date.toISOString()}>{formatDate(language, date, 'dateTimeMedium')}</time>
    </bdi>
  );
}

function ItemRow({ item, language, receiving }: { item: ShareItem; language: Language; receiving: ShareReceiving }) {
  const state = useSource(receiving);
  const title = item.title || item.sha256.slice(0, 8);
  const difficulties = item.content_type === 'beatmap' ? (item.difficulties ?? []) : [];
  const chosen = chosenPaths(state, item);
  return (
    <li class="receive-item" data-sha256={item.sha256}>
      <label class="share-check">
        <input
          type="checkbox"
          checked={state.selected.has(item.sha256)}
          onChange={() => receiving.toggleItem(item.sha256)}
        />
        <span>
          <strong dir="auto">{title}</strong>
          <small>
            {kindLabel(language, item.content_type)} · <Ltr>{formatSize(Number(item.file_size) || 0)}</Ltr>
          </small>
        </span>
      </label>
      {difficulties.length > 1 && (
        <fieldset class="receive-difficulties">
          <legend>{SHARE_TEXTS[language].difficulties}</legend>
          {difficulties.map((d) => (
            <label key={d.path} class="share-check">
              <input
                type="checkbox"
                checked={chosen.has(d.path)}
                onChange={() => receiving.toggleDifficulty(item, d.path)}
              />
              <span>{d.version}</span>
            </label>
          ))}
        </fieldset>
      )}
    </li>
  );
}

export function ReceivePage({ language, status, busy, installations, receiving }: Props) {
  const t = dictionary(language);
  const state = useSource(receiving);
  const own = SHARE_TEXTS[language];
  const share = state.share;
  const stables = installations.filter((i) => i.kind === 'stable');
  const nothingChosen = receiveRequest(state).items.length === 0;
  // The last step is named by where the items go; the current step follows what is done.
  const saveStep = state.target === 'stable' ? t.shareTargetStable : t.shareStepThree;
  const destined = state.target === 'stable' ? state.installationId !== null : state.folder !== '';
  const step = !share ? 1 : nothingChosen || !destined ? 2 : 3;
  const actionText = busy
    ? state.target === 'stable'
      ? own.importing
      : own.downloading
    : state.target === 'stable'
      ? t.shareTargetStable
      : t.shareDownload;
  return (
    <section class="page receive-page" data-section="shares">
      <p class="page-eyebrow">{caption(language, 'QUARNS / SHARING')}</p>
      <h1 class="page-title">{t.shareLookup}</h1>
      <p class="receive-intro">{t.shareLookupIntro}</p>
      <ol class="receive-steps">
        {[t.shareStepOne, t.shareStepTwo, saveStep].map((text, i) => (
          <li
            key={i}
            class={i + 1 === step ? 'is-current' : undefined}
            aria-current={i + 1 === step ? 'step' : undefined}
          >
            <span>{`0${i + 1}`}</span> {text}
          </li>
        ))}
      </ol>
      {status !== '' && (
        <p class="status-line" role="status" aria-live="polite">
          <Said text={status} language={language} />
        </p>
      )}
      <form
        class="receive-form"
        onSubmit={(event) => {
          event.preventDefault();
          void receiving.lookUp();
        }}
      >
        <label class="share-field">
          <span>{t.shareCodeLabel}</span>
          <input
            type="text"
            name="share-code"
            class="share-pin-input receive-code"
            dir="ltr"
            autocomplete="off"
            spellcheck={false}
            maxLength={CODE_LENGTH}
            placeholder={t.shareCodeHint}
            value={state.code}
            onInput={(event) => {
              const field = event.currentTarget as HTMLInputElement;
              receiving.setCode(field.value);
              // The field shows what is kept, also when the typed text was cut.
              field.value = receiving.state().code;
            }}
          />
        </label>
        <label class="share-field">
          <span>{t.sharePinLabel}</span>
          <input
            type="password"
            name="share-pin"
            class="share-pin-input"
            autocomplete="off"
            maxLength={RECEIVE_PIN_MAX}
            value={state.pin}
            onInput={(event) => receiving.setPin((event.currentTarget as HTMLInputElement).value)}
          />
        </label>
        <button type="submit" class="button button-coral" disabled={busy || state.code.trim().length !== CODE_LENGTH}>
          {busy ? own.searching : t.shareFind}
        </button>
      </form>
      {share && (
        <section class="receive-result">
          <h2>{share.title}</h2>
          <p>
            {t.shareExpires}: <Expiry language={language} at={share.expires_at} />
          </p>
          <p>{t.shareItemsHelp}</p>
          <ul class="receive-items">
            {share.items.map((item) => (
              <ItemRow key={item.sha256} item={item} language={language} receiving={receiving} />
            ))}
          </ul>
          <div class="receive-actions">
            <label class="share-field">
              <span>{saveStep}</span>
              <select
                class="install-select"
                value={state.target}
                onChange={(event) =>
                  receiving.setTarget(
                    (event.currentTarget as HTMLSelectElement).value === 'stable' ? 'stable' : 'folder',
                  )
                }
              >
                <option value="folder">{t.shareTargetFolder}</option>
                <option value="stable">{t.shareTargetStable}</option>
              </select>
            </label>
            {state.target === 'folder' ? (
              <button
                type="button"
                class="button receive-folder"
                dir="auto"
                onClick={() => void receiving.chooseFolder()}
              >
                {state.folder || t.shareDestination}
              </button>
            ) : (
              <label class="share-field">
                <span>{t.shareInstallLabel}</span>
                <select
                  class="install-select"
                  value={state.installationId === null ? '' : String(state.installationId)}
                  onChange={(event) => {
                    const value = (event.currentTarget as HTMLSelectElement).value;
                    receiving.setInstallation(value === '' ? null : Number(value));
                  }}
                >
                  <option value="">{t.selectInstall}</option>
                  {stables.map((i) => (
                    <option key={i.id} value={String(i.id)} disabled={!i.available}>
                      {i.available ? i.name : `${i.name} · ${t.unavailable}`}
                    </option>
                  ))}
                </select>
              </label>
            )}
            <button
              type="button"
              class="button button-coral receive-action"
              disabled={busy || nothingChosen || (state.target === 'stable' && state.installationId === null)}
              onClick={() => void receiving.deliver()}
            >
              {actionText}
            </button>
          </div>
        </section>
      )}
    </section>
  );
}
