// The library's reply runs to tens of megabytes: parsed in one go it would hold up the page for
// longer than a frame may take. Its record lists are parsed a piece at a time instead, as the
// text arrives (whole, or in the parts the shell hands over in order), with a turn for the page
// whenever reading has taken its share of time.
//
// The records are flat objects, and `},{"` never occurs inside a JSON string (a quote there is
// always escaped), so in such a list it always ends one record and starts the next. For the same
// reason `],"skins":[` only ever ends the list of beatmaps.

const SLICE = 1 << 20; // characters of a whole text read at a time
const BUDGET_MS = 30; // reading time between two turns
const HEAD = '{"ok":true,"value":{"beatmaps":[';
const MIDDLE = '],"skins":[';
const TAIL = ']}}';
const BOUNDARY = '},{"';

// A turn that lets a frame be drawn: the parts of a reply may arrive faster than they are read,
// and a task alone does not make way for the next frame.
export const nextTurn = () =>
  new Promise<void>((resolve) => {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(resolve, 0));
    else setTimeout(resolve, 0);
  });

// Text as it arrives: whole, or in parts.
export type ReplyText = string | AsyncIterable<string>;

// Reads the snapshot envelope as its text comes in; `failed` once the text is not of that shape.
class SnapshotReader {
  failed = false;
  private buffer = '';
  private list: 'head' | 'beatmaps' | 'skins' = 'head';
  readonly beatmaps: unknown[] = [];
  readonly skins: unknown[] = [];

  take(text: string): void {
    if (!this.failed) this.parsing(() => this.read(text));
  }

  // The whole reply, once all its text has been taken; null when it is not of the shape.
  finish(): unknown {
    if (this.failed || this.list !== 'skins' || !this.buffer.endsWith(TAIL)) return null;
    this.parsing(() => this.records(this.buffer.slice(0, this.buffer.length - TAIL.length), this.skins));
    return this.failed ? null : { ok: true, value: { beatmaps: this.beatmaps, skins: this.skins } };
  }

  // A piece that does not parse leaves the reply to the whole text, which decides.
  private parsing(step: () => void): void {
    try {
      step();
    } catch (failure) {
      if (!(failure instanceof SyntaxError)) throw failure;
      this.failed = true;
    }
  }

  private read(text: string): void {
    this.buffer += text;
    if (this.list === 'head') {
      if (this.buffer.length < HEAD.length) {
        this.failed = !HEAD.startsWith(this.buffer);
        return;
      }
      if (!this.buffer.startsWith(HEAD)) {
        this.failed = true;
        return;
      }
      this.buffer = this.buffer.slice(HEAD.length);
      this.list = 'beatmaps';
    }
    if (this.list === 'beatmaps') {
      const middle = this.buffer.indexOf(MIDDLE);
      if (middle === -1) return this.takeRecords(this.beatmaps);
      this.records(this.buffer.slice(0, middle), this.beatmaps);
      this.buffer = this.buffer.slice(middle + MIDDLE.length);
      this.list = 'skins';
    }
    this.takeRecords(this.skins);
  }

  // Parses the records the buffer holds whole, keeping the last one, which may still grow.
  private takeRecords(out: unknown[]): void {
    const cut = this.buffer.lastIndexOf(BOUNDARY);
    if (cut === -1) return;
    this.records(this.buffer.slice(0, cut + 1), out);
    this.buffer = this.buffer.slice(cut + 2);
  }

  private records(text: string, out: unknown[]): void {
    if (text === '') return;
    const part = JSON.parse(`[${text}]`) as unknown[];
    for (const item of part) out.push(item);
  }
}

// A whole text in pieces that end just after a record, each at least `slice` characters long.
function* pieces(text: string, slice: number): Generator<string> {
  let at = 0;
  while (at < text.length) {
    const cut = text.indexOf(BOUNDARY, at + slice);
    const end = cut === -1 ? text.length : cut + 1;
    yield text.slice(at, end);
    at = end;
  }
}

// Called once with the beatmap records of the first part of a reply that arrives in parts, so
// the page can list them while the rest is still on its way.
export type FirstRecords = (beatmaps: unknown[]) => void;

// Parses the envelope of a library snapshot; any other text is parsed whole. Reading makes way
// for a frame each time it has taken `budget` milliseconds.
export async function parseSnapshotEnvelope(
  reply: ReplyText,
  slice = SLICE,
  budget = BUDGET_MS,
  firstRecords?: FirstRecords,
): Promise<unknown> {
  if (typeof reply === 'string' && (reply.length <= slice || !reply.startsWith(HEAD))) return JSON.parse(reply);
  const reader = new SnapshotReader();
  const seen: string[] = [];
  let busy = 0;
  let early = typeof reply === 'string' ? undefined : firstRecords;
  const source = typeof reply === 'string' ? pieces(reply, slice) : reply;
  // A part that does not arrive fails the reply.
  for await (const text of source) {
    const started = performance.now();
    seen.push(text);
    reader.take(text);
    busy += performance.now() - started;
    if (early && !reader.failed && reader.beatmaps.length > 0) {
      early(reader.beatmaps.slice());
      early = undefined;
      // The first records get their frames before the next part is read: a list draws its first
      // screen, then the rest of its page.
      await nextTurn();
      await nextTurn();
      busy = 0;
    }
    if (busy >= budget) {
      busy = 0;
      await nextTurn();
    }
  }
  const whole = reader.finish();
  if (whole !== null) return whole;
  return JSON.parse(typeof reply === 'string' ? reply : seen.join(''));
}
