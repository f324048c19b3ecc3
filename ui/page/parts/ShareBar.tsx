// The library pages' selection bar and the share made from it. The flow behind them belongs to
// the sharing page; these draw what it shows and call what it does.

import { dictionary, formatCount } from '../i18n/locale';
import { type Source, useSource } from '../store/store';
import type { Language } from '../storage';
import { PART_TEXTS } from './texts';

export type PublicationState = 'not-attempted' | 'published' | 'failed';

export interface Publication {
  sha256: string;
  state: PublicationState;
  error: string | null;
}

// What the bar and the result read of a share being made.
export interface ShareMade {
  shareCode: string | null;
  publications: Publication[];
  publishing: boolean;
}

export interface ShareActions extends Source<ShareMade> {
  prepare(): void;
  stopWaiting(): void;
  retryPublications(): Promise<void>;
}

interface BarProps {
  language: Language;
  count: number;
  creating: boolean;
  creation: ShareActions;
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
          {PART_TEXTS[language].stopWaiting}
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

export function ShareResult({ language, creation }: { language: Language; creation: ShareActions }) {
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
