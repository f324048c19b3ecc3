// The page's own yes-or-no question, drawn as the share dialog is: modal, in the page's
// language, with the focus kept inside. The web view's confirmation box would speak English
// and carry the page's address as its title.

import { createStore, useSource } from '../store/store';
import { useModalFocus } from './focus';
import type { Language } from '../storage';
import { dictionary } from '../i18n/locale';

export interface Question {
  text: string;
  // The words of the button that says yes.
  yes: string;
}

interface Pending extends Question {
  answer: (yes: boolean) => void;
}

type ConfirmAction = { type: 'ask'; pending: Pending } | { type: 'settled' };

const reduceConfirm = (_: Pending | null, action: ConfirmAction): Pending | null =>
  action.type === 'ask' ? action.pending : null;

// One question at a time; a new one answers the open one with no.
export function createConfirm() {
  const store = createStore(reduceConfirm, null);
  function settle(yes: boolean): void {
    const open = store.getState();
    if (!open) return;
    store.dispatch({ type: 'settled' });
    open.answer(yes);
  }
  return {
    state: store.getState,
    subscribe: store.subscribe,
    ask(question: Question): Promise<boolean> {
      settle(false);
      return new Promise((answer) => store.dispatch({ type: 'ask', pending: { ...question, answer } }));
    },
    settle,
  };
}

export type Confirm = ReturnType<typeof createConfirm>;

export function ConfirmHost({ language, confirm }: { language: Language; confirm: Confirm }) {
  const open = useSource(confirm);
  return open ? <ConfirmDialog language={language} question={open} onAnswer={confirm.settle} /> : null;
}

function ConfirmDialog({
  language,
  question,
  onAnswer,
}: {
  language: Language;
  question: Question;
  onAnswer: (yes: boolean) => void;
}) {
  useModalFocus(true, () => onAnswer(false));
  return (
    <div
      class="modal-scrim"
      onClick={(event) => {
        if (event.target === event.currentTarget) onAnswer(false);
      }}
    >
      <div
        class="install-picker share-dialog confirm-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="confirm-dialog-text"
      >
        <p id="confirm-dialog-text" class="share-dialog-text" dir="auto">
          {question.text}
        </p>
        {/* The safe answer comes first, so it takes the focus and a hurried Enter; the one that
            cannot be undone is drawn in the error colour. */}
        <div class="share-dialog-actions">
          <button type="button" class="button button-quiet" onClick={() => onAnswer(false)}>
            {dictionary(language).cancel}
          </button>
          <button type="button" class="button button-destructive" onClick={() => onAnswer(true)}>
            {question.yes}
          </button>
        </div>
      </div>
    </div>
  );
}
