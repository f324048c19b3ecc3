// The desktop shell's bridge object and the one call service every native wrapper uses.
//
// Inside the shell the window carries a script message handler named "quarn". Posting
// {cmd, args} to it resolves with an envelope, {ok: true, value} or {ok: false, error}, as its
// JSON text: parsed here, each record keeps the member order the native side wrote. A failure
// is handed to the caller as the bare message text, never as an error object.
//
// A reply of megabytes comes in parts: the first answer is a notice,
// {"ok":true,"parts":{"id":"…"}}, and the parts are asked for in order, a few ahead, with the
// message {cmd: "reply:part", args: {id, index}}, each answered with the part's text; the empty
// text follows the last part. The shell may still be writing the reply: a part is answered once it
// is written.

import type { ReplyText } from './longReply';

export interface Envelope {
  ok: boolean;
  value?: unknown;
  error?: string;
}

export interface BridgeHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<Envelope | string>;
}

const PARTS_NOTICE = '{"ok":true,"parts":';

// Parts asked for ahead of the one being read: their hand-over overlaps the reading.
const PARTS_AHEAD = 3;

// The parts of a long reply in order. The next parts are asked for while one is being read;
// the asks that go past the end are refused by the shell, and those refusals are dropped.
async function* replyParts(handler: BridgeHandler, id: string): AsyncGenerator<string> {
  const ask = (index: number) => {
    const part = handler.postMessage({ cmd: 'reply:part', args: { id, index } }).then((text) => {
      if (typeof text !== 'string') throw new Error('The desktop shell sent no part of its reply');
      return text;
    });
    // Handled here as well: a reply given up half-way must not leave an unhandled failure.
    part.catch(() => undefined);
    return part;
  };
  const asked: Promise<string>[] = [];
  let next = 0;
  const askAhead = () => {
    while (asked.length < PARTS_AHEAD) asked.push(ask(next++));
  };
  askAhead();
  for (;;) {
    const part = await (asked.shift() as Promise<string>);
    if (part === '') return;
    askAhead();
    yield part;
  }
}

function longReply(handler: BridgeHandler, text: string): ReplyText {
  if (!text.startsWith(PARTS_NOTICE)) return text;
  const { parts } = JSON.parse(text) as { parts?: { id?: unknown } };
  if (typeof parts?.id !== 'string') return text;
  return replyParts(handler, parts.id);
}

async function wholeText(reply: ReplyText): Promise<string> {
  if (typeof reply === 'string') return reply;
  const parts: string[] = [];
  for await (const part of reply) parts.push(part);
  return parts.join('');
}

const parseWhole = async (reply: ReplyText): Promise<unknown> => JSON.parse(await wholeText(reply));

interface ShellWindow {
  webkit?: { messageHandlers?: { quarn?: BridgeHandler } };
}

function bridge(): BridgeHandler | undefined {
  try {
    const handler = (window as unknown as ShellWindow).webkit?.messageHandlers?.quarn;
    return handler && typeof handler.postMessage === 'function' ? handler : undefined;
  } catch {
    return undefined;
  }
}

export function isDesktopShell(): boolean {
  return bridge() !== undefined;
}

// Members left undefined are left out, so that the native side sees them as absent.
function withoutUndefined(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  parse: (reply: ReplyText) => unknown = parseWhole,
): Promise<T> {
  const handler = bridge();
  if (!handler) throw new Error('The desktop shell is not available');
  let envelope: Envelope;
  try {
    const reply = await handler.postMessage({ cmd, args: withoutUndefined(args) });
    envelope = typeof reply === 'string' ? ((await parse(longReply(handler, reply))) as Envelope) : reply;
  } catch (failure) {
    // The shell itself refused the message, or its answer was not JSON; its text is still
    // the failure.
    throw failure instanceof Error ? failure.message : String(failure);
  }
  if (envelope && envelope.ok === true) return envelope.value as T;
  throw typeof envelope?.error === 'string' ? envelope.error : 'The desktop shell sent no answer';
}

// Files the native side has allowed are served from the shell's asset scheme.
export function convertFileSrc(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}
