// The three forms a failure takes on its way to a page, each with what the page must show: a
// native command's bare text as it is, an error object's message, and for anything else the
// page's own fixed text.
export interface FailureCase {
  form: string;
  failure: unknown;
  shown: string;
}

export const failureCases = (fallback: string, native = 'Session expired; sign in again'): FailureCase[] => [
  { form: 'a native failure text', failure: native, shown: native },
  { form: 'an error object', failure: new Error('The reply was cut short'), shown: 'The reply was cut short' },
  { form: 'a value that is no text', failure: { code: 403 }, shown: fallback },
];
