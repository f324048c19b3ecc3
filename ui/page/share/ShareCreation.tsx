// The library pages' selection bar and share result, and the shell's share dialog.

import { caption, dictionary, formatCount } from '../i18n/locale';
import { useModalFocus } from '../shell/focus';
import type { Language } from '../storage';
import type { Publication, ShareCreation } from './creation';
import { PIN_MAX } from './descriptions';
import { useSource } from '../bridge/store';
import './share.css';
import { SHARE_TEXTS } from './texts';

interface BarProps {
  language: Language;
  count: number;
  creating: boolean;
  creation: ShareCreation;
  onClear: () => void;
}

export function SelectionBar({ language, count, creating, creation, onClear }: BarProps) {
  const t = dictionary(language);
  if (count === 0 && !creating) return null;
  return (
    <div class="selection-bar share-selection-bar" role="region" aria-label={t.selectedForSharing}>
      <strong class="tabular">
        {formatCount(count, language)} {t.selectedCount}
      </strong>
      <button type="button" class="button button-coral" disabled={creating || count === 0} onClick={creation.prepare}>
        {t.shareSelected}
      </button>
      <button type="button" class="button" disabled={creating} onClick={onClear}>
        {t.clearSelection}
      </button>
      {creating && (
        <button type="button" class="button button-quiet share-stop" onClick={creation.stopWaiting}>
          {SHARE_TEXTS[language].stopWaiting}
        </button>
      )}
    </div>
  );
}

function publicationLine(language: Language, p: Publication): string {
  const t = dictionary(language);
  const word = p.state === 'published' ? t.published : p.state === 'failed' ? t.failed : t.notAttempted;
  return `${p.sha256} — ${word}${p.error ? `: ${p.error}` : ''}`;
}

export function ShareResult({ language, creation }: { language: Language; creation: ShareCreation }) {
  const t = dictionary(language);
  const state = useSource(creation);
  if (!state.shareCode) return null;
  const anyFailed = state.publications.some((p) => p.state === 'failed');
  return (
    <section class="share-result" aria-live="polite">
      <p>
        {t.shareSuccess}{' '}
        <code class="share-result-code" dir="ltr">
          {state.shareCode}
        </code>
      </p>
      {state.publications.length > 0 && (
        <>
          <p>{t.publishPartial.replace('{code}', state.shareCode)}</p>
          <ul class="share-publications">
            {state.publications.map((p) => (
              <li key={p.sha256} class={`share-publication is-${p.state}`} dir="auto">
                {publicationLine(language, p)}
              </li>
            ))}
          </ul>
          {anyFailed && (
            <button
              type="button"
              class="button"
              disabled={state.publishing}
              onClick={() => void creation.retryPublications()}
            >
              {state.publishing ? t.publishing : t.retryFailed}
            </button>
          )}
        </>
      )}
    </section>
  );
}

interface CheckProps {
  checked: boolean;
  disabled: boolean;
  label: string;
  onChange: (checked: boolean) => void;
}

function Check({ checked, disabled, label, onChange }: CheckProps) {
  return (
    <label class="share-check">
      <input
        type="checkbox"
        checked={checked}
        disabled={disabled}
        onChange={(event) => onChange((event.currentTarget as HTMLInputElement).checked)}
      />
      <span>{label}</span>
    </label>
  );
}

interface DialogProps {
  language: Language;
  creating: boolean;
  creation: ShareCreation;
}

export function ShareDialog({ language, creating, creation }: DialogProps) {
  const state = useSource(creation);
  if (!state.open) return null;
  return <OpenDialog language={language} creating={creating} creation={creation} />;
}

function OpenDialog({ language, creating, creation }: DialogProps) {
  const t = dictionary(language);
  const state = useSource(creation);
  useModalFocus(true, creation.cancel);
  const enabled = state.accessConsent && (!state.publish || state.publishConsent) && !creating;
  return (
    <div
      class="modal-scrim"
      onClick={(event) => {
        if (event.target === event.currentTarget) creation.cancel();
      }}
    >
      <div class="install-picker share-dialog" role="dialog" aria-modal="true" aria-labelledby="share-dialog-title">
        <p class="page-eyebrow">{caption(language, 'QUARNS / SHARING')}</p>
        <h2 id="share-dialog-title">{t.shareConsentTitle}</h2>
        <p class="share-dialog-text">{t.shareConsentText}</p>
        <label class="share-field">
          <span>{t.sharePinLabel}</span>
          <input
            type="password"
            class="share-pin-input"
            autocomplete="new-password"
            maxLength={PIN_MAX}
            value={state.pin}
            disabled={creating}
            onInput={(event) => creation.setPin((event.currentTarget as HTMLInputElement).value)}
          />
          <small>{t.sharePinNote}</small>
        </label>
        <Check
          checked={state.publish}
          disabled={creating}
          label={t.publishCatalogLabel}
          onChange={creation.setPublish}
        />
        {state.publish && (
          <Check
            checked={state.publishConsent}
            disabled={creating}
            label={t.publishConsentLabel}
            onChange={creation.setPublishConsent}
          />
        )}
        <Check
          checked={state.accessConsent}
          disabled={creating}
          label={t.shareConsentLabel}
          onChange={creation.setAccessConsent}
        />
        <div class="share-dialog-actions">
          <button type="button" class="button button-coral" disabled={!enabled} onClick={() => void creation.create()}>
            {creating ? t.shareProgress : t.shareCreate}
          </button>
          <button type="button" class="button button-quiet" disabled={creating} onClick={creation.cancel}>
            {t.shareCancel}
          </button>
        </div>
      </div>
    </div>
  );
}
