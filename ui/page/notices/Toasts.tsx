import { useEffect, useState } from 'preact/hooks';

import type { Language } from '../storage';
import { NOTICE_LIFETIME_MS, type Notice } from './queue';
import { NOTICE_TEXTS } from './texts';
import { Said } from './StatusLine';
import './notices.css';

interface Props {
  language: Language;
  notices: readonly Notice[];
  onDismiss: (id: string) => void;
  onExpire: () => void;
}

// The notice region. The oldest notice leaves 5 s after the last change of the queue or of
// the pause, which holds while the pointer or the focus is inside the region.
export function Toasts({ language, notices, onDismiss, onExpire }: Props) {
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  const paused = hovered || focused;

  useEffect(() => {
    if (notices.length === 0 || paused) return;
    const timer = setTimeout(onExpire, NOTICE_LIFETIME_MS);
    return () => clearTimeout(timer);
  }, [notices, paused]);

  return (
    <div
      class="app-toast-container"
      role="region"
      aria-label={NOTICE_TEXTS[language].notifications}
      aria-live="polite"
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      onFocusIn={() => setFocused(true)}
      onFocusOut={(event) => {
        const next = event.relatedTarget as Node | null;
        if (!next || !(event.currentTarget as HTMLElement).contains(next)) setFocused(false);
      }}
    >
      {notices.map((notice) => (
        <div key={notice.id} class={`app-toast app-toast-${notice.type}`} role="status" aria-atomic="true">
          <div class="app-toast-body">
            {notice.title !== undefined && (
              <div class="app-toast-title">{notice.titleWords?.[language] ?? notice.title}</div>
            )}
            <div class="app-toast-message">
              <Said text={notice.words?.[language] ?? notice.message} language={language} />
            </div>
          </div>
          <button
            type="button"
            class="app-toast-dismiss"
            aria-label={NOTICE_TEXTS[language].dismissNotification}
            onClick={() => onDismiss(notice.id)}
          >
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
