// The small rules both catalog pages apply to the catalog records.

import type { InstallationRecord } from '../bridge/records';

export const listOf = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

// Control characters (line breaks and tabs among them) that the catalog's text rules refuse.
export const hasControl = (text: string): boolean => /[\u0000-\u001f\u007f-\u009f]/.test(text);

export const stableTargets = (installations: readonly InstallationRecord[]): InstallationRecord[] =>
  installations.filter((i) => i.kind === 'stable' && i.available);

export function defaultTarget(targets: readonly InstallationRecord[]): InstallationRecord | undefined {
  return targets.find((i) => i.is_default) ?? targets[0];
}
