// The empty state of a transfer list: a glyph, a title, a line and an optional action.

import type { ComponentChildren } from 'preact';

export function EmptyState({
  glyph,
  title,
  text,
  status = false,
  children,
}: {
  glyph: string;
  title: string;
  text: string;
  status?: boolean;
  children?: ComponentChildren;
}) {
  return (
    <div class="empty-state" role={status ? 'status' : undefined}>
      <span class="empty-orbit" aria-hidden="true">
        {glyph}
      </span>
      <strong>{title}</strong>
      <p>{text}</p>
      {children}
    </div>
  );
}
