// The library's reply runs to tens of megabytes: parsed in one go it would hold up the page for
// longer than a frame may take. Its record lists are parsed a slice at a time instead, with a
// turn for the page between slices.
//
// The records are flat objects, and `},{"` never occurs inside a JSON string (a quote there is
// always escaped), so in such a list it always ends one record and starts the next.

const SLICE = 1 << 20; // characters per slice
const HEAD = '{"ok":true,"value":{"beatmaps":[';
const MIDDLE = '],"skins":[';
const TAIL = ']}}';

const nextTurn = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

async function records(text: string, from: number, to: number, slice: number): Promise<unknown[]> {
  const out: unknown[] = [];
  let at = from;
  while (at < to) {
    const cut = to - at > slice ? text.indexOf('},{"', at + slice) : -1;
    const end = cut !== -1 && cut < to ? cut + 1 : to;
    const part = JSON.parse(`[${text.slice(at, end)}]`) as unknown[];
    for (const item of part) out.push(item);
    at = end + 1;
    if (at < to) await nextTurn();
  }
  return out;
}

// Parses the envelope of a library snapshot; any other text is parsed whole.
export async function parseSnapshotEnvelope(text: string, slice = SLICE): Promise<unknown> {
  if (text.length <= slice || !text.startsWith(HEAD) || !text.endsWith(TAIL)) return JSON.parse(text);
  const middle = text.indexOf(MIDDLE, HEAD.length - 1);
  if (middle === -1) return JSON.parse(text);
  try {
    const beatmaps = await records(text, HEAD.length, middle, slice);
    const skins = await records(text, middle + MIDDLE.length, text.length - TAIL.length, slice);
    return { ok: true, value: { beatmaps, skins } };
  } catch {
    // Not the shape looked for after all: the whole text decides.
    return JSON.parse(text);
  }
}
