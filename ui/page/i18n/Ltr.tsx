// Left-to-right runs inside right-to-left text. Sizes, rates, percentages, times, paths and
// Latin names keep their own order only when they are isolated: without that the bidirectional
// algorithm moves a leading number or "/" and a trailing "%" or "!" to the other end of the run.

import type { ComponentChildren } from 'preact';

// A value that always reads left to right (a size, a rate, a time, a path).
export function Ltr({ children }: { children: ComponentChildren }) {
  return <bdi dir="ltr">{children}</bdi>;
}

// A text from outside (a title, a folder name) that takes the direction of its first letter.
export function Own({ children }: { children: ComponentChildren }) {
  return <bdi dir="auto">{children}</bdi>;
}

const ARABIC_SCRIPT = /[\u0600-\u06ff\ufb50-\ufdff\ufe70-\ufeff]/;
// A run of Latin letters, digits and the signs between them, from its first letter or digit to
// its last letter, digit, "%", ")", "!" or "…".
const LATIN_RUN = /[A-Za-z0-9/\\~](?:[\x20-\x7e·×]*[A-Za-z0-9%)!…/])?/g;

// A line built as one text: in Persian its Latin and number runs are isolated; a line with no
// Persian letter is left as it is.
export function Mixed({ text }: { text: string }) {
  if (!ARABIC_SCRIPT.test(text)) return <>{text}</>;
  const parts: ComponentChildren[] = [];
  let at = 0;
  for (const match of text.matchAll(LATIN_RUN)) {
    const start = match.index ?? 0;
    if (start > at) parts.push(text.slice(at, start));
    parts.push(<bdi dir="ltr">{match[0]}</bdi>);
    at = start + match[0].length;
  }
  if (at < text.length) parts.push(text.slice(at));
  return <>{parts}</>;
}
