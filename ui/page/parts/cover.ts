// A cover address from the service, only when it is a well-formed HTTPS address. The parsed
// form is what is used: it carries no raw quote, blank or line break.
export function coverAddress(raw: unknown): string | null {
  if (typeof raw !== 'string' || raw === '') return null;
  try {
    const url = new URL(raw);
    return url.protocol === 'https:' ? url.href.replaceAll('"', '%22') : null;
  } catch {
    return null;
  }
}
