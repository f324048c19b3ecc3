// The shell's share dialog.

import { caption, dictionary } from '../i18n/locale';
import { useModalFocus } from '../frame/focus';
import type { Language } from '../storage';
import type { ShareCreation } from './creation';
import { PIN_MAX } from './descriptions';
import { useSource } from '../store/store';
import './share.css';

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
