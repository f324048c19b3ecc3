// Asks which kind of folder the user is adding before the folder dialog opens.

import { caption } from '../i18n/locale';
import type { MainTexts } from '../i18n/main';
import { useModalFocus } from '../frame/focus';
import type { Language } from '../storage';
import './library.css';
import type { ClientKind } from '../frame/state';

interface Props {
  language: Language;
  t: MainTexts;
  onChoose: (kind: ClientKind) => void;
  onClose: () => void;
}

export function ClientPicker({ language, t, onChoose, onClose }: Props) {
  useModalFocus(true, onClose);
  return (
    <div
      class="modal-scrim"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div class="install-picker" role="dialog" aria-modal="true" aria-labelledby="client-picker-title">
        <p class="page-eyebrow">{caption(language, 'QUARNS / CLIENTS')}</p>
        <h2 id="client-picker-title">{t.chooseClient}</h2>
        <button type="button" class="install-choice" onClick={() => onChoose('stable')}>
          <span class="client-mark" aria-hidden="true">
            S
          </span>
          <span class="install-choice-text">
            <strong dir="ltr">{t.stableKind}</strong>
            <small>{t.stablePickHint}</small>
          </span>
        </button>
        <button type="button" class="install-choice" onClick={() => onChoose('lazer')}>
          <span class="client-mark is-lazer" aria-hidden="true">
            L
          </span>
          <span class="install-choice-text">
            <strong dir="ltr">{t.lazerKind}</strong>
            <small>{t.lazerPickHint}</small>
          </span>
        </button>
        <button type="button" class="button button-quiet" onClick={onClose}>
          {t.cancel}
        </button>
      </div>
    </div>
  );
}
