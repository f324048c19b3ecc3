// Every record the native side sends back, as the page reads it. The wrappers in native.ts
// are typed by these; the pages and the state take their shapes from here.

import type { TransferLimits } from '../storage';

// The library and its installations.

export interface InstallationRecord {
  id: number;
  name: string;
  kind: string;
  path: string;
  is_default: boolean;
  available: boolean;
}

export interface LocalBeatmapMeta {
  title: string;
  artist: string;
  // The plain Title and Artist, sent when the Unicode ones stand in `title` and `artist`.
  title_romanised?: string;
  artist_romanised?: string;
  creator: string;
  version: string;
  tags?: string;
  folder_name: string;
  osu_file_path: string;
  source: string;
  installation_id?: number;
  md5?: string;
}

// What a difficulty is found by: "{title} {artist} {title_romanised} {artist_romanised}
// {creator} {version} {tags}". Missing pieces are left out rather than joined as empty ones, so
// a search across two neighbours ("artist creator") finds the same whichever are missing.
export function mapPieces(b: LocalBeatmapMeta): string[] {
  const pieces = [b.title, b.artist];
  if (b.title_romanised) pieces.push(b.title_romanised);
  if (b.artist_romanised) pieces.push(b.artist_romanised);
  pieces.push(b.creator, b.version);
  if (b.tags) pieces.push(b.tags);
  return pieces;
}

export interface LocalSkinMeta {
  name: string;
  creator: string;
  path: string;
  file_count: number;
  source: string;
  installation_id?: number;
}

export interface LibrarySnapshot {
  beatmaps: LocalBeatmapMeta[];
  skins: LocalSkinMeta[];
}

export interface LazerCollection {
  name: string;
  beatmapCount: number;
  beatmapHashes: string[];
}

export interface DetectedPaths {
  stable_path?: string | null;
  lazer_path?: string | null;
}

export interface ScanAnswer {
  snapshot: LibrarySnapshot;
  failed_installations?: unknown[];
  unavailable_installations?: unknown[];
  unsupported_lazer_installations?: unknown[];
  installation_failures?: { installation_id?: unknown; message?: unknown }[];
}

export interface LazerHealthReport {
  ok?: boolean | null;
  compatibilityState?: string | null;
  configuredSchemaVersion?: number | null;
  schemaVersion?: number | null;
  actualSchemaVersion?: number | null;
  lockPresent?: boolean | null;
  beatmapSetCount?: number | null;
  difficultyCount?: number | null;
}

// Settings and transfers.

// The limits are also what the page keeps in its own storage, which defines them.
export type { TransferLimits };

export interface BackupPreview {
  schema_version?: number;
  installation_count?: number;
  beatmap_count?: number;
  skin_count?: number;
  language: string;
  theme: string;
  transfer_limits?: TransferLimits;
  paths?: string[];
  checksum_valid?: boolean;
}

// How many library entries an export left out of the file, and why (null when none).
export interface SettingsExportReport {
  left_out: number;
  reason: string | null;
}

// The language and theme a restore applied, or the saved ones.
export interface PreferencesReply {
  language?: unknown;
  theme?: unknown;
}

export interface DownloadTask {
  id: number;
  title: string;
  sha256?: string;
  download_url?: string;
  total_bytes: number;
  downloaded_bytes: number;
  status: string;
  destination_path: string;
  error?: string | null;
}

export interface UploadJob {
  sessionUuid: string;
  accountId?: string;
  sourceRef: string;
  selectedDifficulties: string[];
  packageSha256: string;
  packageSize: number;
  state: string;
  updatedAt: number;
  error?: string;
}

export interface UploadProgress {
  stage: string;
  bytesTransferred: number;
  totalBytes: number;
}

// The catalog and shares.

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

export interface ShareDifficulty {
  path: string;
  version: string;
  md5?: string | null;
}

export interface ShareItem {
  sha256: string;
  content_type: string;
  file_size: number;
  title?: string;
  difficulties?: ShareDifficulty[];
}

export interface ShareLookup {
  share_code: string;
  title: string;
  expires_at: string;
  items: ShareItem[];
}

export interface MyShare {
  share_code: string;
  title: string;
  is_public: boolean;
  pin_protected: boolean;
  items_count: number;
  expires_at: string;
  revoked_at?: string | null;
}

// Replies read member by member: every member is checked for its form where it is used.

// One page of a listing and the count of all its entries.
export interface ResultsPage {
  results?: unknown;
  count?: unknown;
}

// What a download into a folder did with the items asked for.
export interface DownloadReport {
  downloaded?: unknown;
  already_in_folder?: unknown;
  failures?: unknown;
  cleanup_warning?: unknown;
}

// What an import into an installation did with the items asked for.
export interface ImportReport {
  imported?: unknown;
  skipped?: unknown;
  failures?: unknown;
  cleanup_warning?: unknown;
}

export interface FavoriteReply {
  favorited?: unknown;
  favorite_count?: unknown;
}

export interface PublicationReply {
  state?: unknown;
  error?: unknown;
}

export interface ShareCodeReply {
  share_code?: unknown;
}

export interface MySharesPage {
  count: number;
  results: MyShare[];
}
