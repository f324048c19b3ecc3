// What a download into a folder did, as the catalog and a received share report it.

import type { DownloadReport } from '../bridge/records';
import { titledFailureIn } from '../i18n/failure';
import { fill, formatCount } from '../i18n/locale';
import type { Language } from '../storage';
import { PART_TEXTS } from './texts';

const countOf = (value: unknown): number =>
  Array.isArray(value) ? value.length : typeof value === 'number' ? value : 0;

// The archives a save wrote and the ones the folder held already; empty when neither. `wrote`
// forces the count of written ones even when it is 0.
export function folderSummary(report: DownloadReport, language: Language, wrote = false): string {
  const own = PART_TEXTS[language];
  const count = (n: number) => formatCount(n, language);
  const d = countOf(report.downloaded);
  const a = countOf(report.already_in_folder);
  const parts: string[] = [];
  if (d > 0 || wrote) parts.push(fill(own.downloadedCount, { n: count(d) }));
  if (a > 0) parts.push(fill(own.alreadyInFolder, { n: count(a) }));
  return parts.join(own.summaryJoin);
}

// The whole report in a line, and whether it reads as a failure: nothing saved, a failed item
// (each read as its row on the Downloads page reads, in the page's language) or temporary files
// left behind, which the caller words itself.
export function downloadSummary(
  report: DownloadReport | null,
  language: Language,
  cleanupWarning: string,
): { error: boolean; text: string } {
  const r: DownloadReport = report ?? {};
  const failures = (Array.isArray(r.failures) ? (r.failures as string[]) : []).map((failure) =>
    titledFailureIn(failure, language),
  );
  const savedNothing = folderSummary(r, language) === '';
  let text = savedNothing ? PART_TEXTS[language].noneDownloaded : folderSummary(r, language, failures.length > 0);
  const cleanup = r.cleanup_warning === true;
  if (failures.length === 0 && !cleanup && !savedNothing) return { error: false, text };
  if (failures.length > 0) text += ` ${failures.join('; ')}`;
  if (cleanup) text += ` ${cleanupWarning}`;
  return { error: true, text };
}
