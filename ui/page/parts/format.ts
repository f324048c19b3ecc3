// The rate, size and time texts of every transfer display. A rate is the average over the one
// interval between the last two samples: nothing is smoothed or estimated beyond that.

import type { TransferRate } from '../frame/state';

export interface RateSample {
  bytes: number;
  at: number;
}

export function measureRate(
  previous: RateSample | null | undefined,
  current: RateSample,
  total: number,
): TransferRate | null {
  if (!previous || !Number.isFinite(total) || total < current.bytes) return null;
  const dt = current.at - previous.at;
  const db = current.bytes - previous.bytes;
  if (!(dt > 0) || !(db > 0)) return null;
  const bytesPerSecond = (db * 1000) / dt;
  if (!Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return null;
  return { bytesPerSecond, etaSeconds: Math.ceil((total - current.bytes) / bytesPerSecond) };
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

export function formatSize(n: number): string {
  if (!Number.isFinite(n) || n < 0) return '—';
  if (n < 1024) return `${n} B`;
  let v = n / 1024;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  // The unit is chosen first, so 1023.99 KB reads "1024 KB".
  return `${v < 100 ? v.toFixed(1) : v.toFixed(0)} ${UNITS[unit]}`;
}

export const formatSpeed = (bytesPerSecond: number): string => `${formatSize(bytesPerSecond)}/s`;

export function formatEta(s: number): string {
  if (!Number.isFinite(s) || s < 0) return '—';
  const m = Math.floor(s / 60);
  const r = s % 60;
  return m > 0 ? `${m}:${String(r).padStart(2, '0')}` : `${r}s`;
}
