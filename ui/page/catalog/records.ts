// The catalog records as the pages read them, and the small rules both catalog pages share.

import type { InstallationRecord } from '../shell/state';

export interface CatalogDifficulty {
  path: string;
  version: string;
  md5?: string | null;
}

// Kept exactly as received: downloads and imports send the records back whole.
export interface CatalogItem {
  sha256: string;
  item_type: string;
  title: string;
  artist: string;
  creator: string;
  version: string;
  tags?: string;
  uploader?: string | null;
  difficulties?: CatalogDifficulty[];
  bpm: number;
  difficulty_rating: number;
  total_length_seconds: number;
  game_mode: number;
  cover_url: string;
  audio_preview_url: string;
  download_count: number;
  favorite_count: number;
  play_count: number;
  file_size: number;
  created_at: string;
  [member: string]: unknown;
}

export interface CatalogComment {
  id: number;
  username: string;
  content: string;
  created_at: string;
}

export interface CatalogCollectionItem {
  sha256: string;
  item_type: string;
  title: string;
  artist: string;
  creator: string;
  file_size?: number;
  position?: number;
}

export interface CatalogCollection {
  id: string;
  owner_username: string;
  title: string;
  description: string;
  cover_url: string;
  is_public: boolean;
  item_count: number;
  items: CatalogCollectionItem[];
  created_at?: string;
  updated_at: string;
  [member: string]: unknown;
}

export interface StableImportFailure {
  title: string;
  error: string;
}

export const listOf = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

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

// Control characters (line breaks and tabs among them) that the catalog's text rules refuse.
export const hasControl = (text: string): boolean => /[\u0000-\u001f\u007f-\u009f]/.test(text);

export const stableTargets = (installations: readonly InstallationRecord[]): InstallationRecord[] =>
  installations.filter((i) => i.kind === 'stable' && i.available);

export function defaultTarget(targets: readonly InstallationRecord[]): InstallationRecord | undefined {
  return targets.find((i) => i.is_default) ?? targets[0];
}
