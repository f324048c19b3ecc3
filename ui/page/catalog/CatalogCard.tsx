// One catalog result: its facts, its social actions and, when open, its details panel.

import { useState } from 'preact/hooks';

import { formatDate, formatPageNumber } from '../i18n/locale';
import type { Language } from '../storage';
import { TEXT_LIMIT, codePoints, cutText } from './query';
import { coverAddress } from '../parts/cover';
import { CATALOG_TEXTS, type CatalogTexts } from './texts';
import type { CatalogComment, CatalogItem, InstallationRecord } from '../bridge/records';

const BADGE_LIMIT = 20;

interface Props {
  language: Language;
  t: CatalogTexts;
  item: CatalogItem;
  selected: boolean;
  onToggleSelected(): void;
  detail: CatalogItem | null;
  detailLoading: boolean;
  onDetails(): void;
  onCloseDetails(): void;
  onSelectForTransfer(): void;
  targets: readonly InstallationRecord[];
  target: string;
  defaultTargetId: number | undefined;
  onTarget(id: string): void;
  signedIn: boolean;
  mark: boolean | undefined;
  favoriteBusy: boolean;
  onFavorite(): void;
  commentsOpen: boolean;
  comments: readonly CatalogComment[] | undefined;
  commentBusy: boolean;
  draft: string;
  onDraft(text: string): void;
  onToggleComments(): void;
  onPost(): void;
}

const numberIn = (language: Language) => (value: unknown) =>
  formatPageNumber(language, typeof value === 'number' ? value : 0);

const modeName = (t: CatalogTexts, mode: unknown): string | undefined =>
  typeof mode === 'number' && Number.isInteger(mode) ? t.modeNames[mode] : undefined;

export function lengthText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

// The hero's background: the gradient over the cover, set as one style property.
export function heroBackground(cover: string | null): Record<string, string> | undefined {
  if (!cover) return undefined;
  return {
    backgroundImage: `linear-gradient(90deg, #10181ff2 0%, #10181fce 48%, #10181f65 100%), url("${cover}")`,
  };
}

// The stable installation an import goes to; the selection bar and the details share it.
export function ImportTargetChoice(props: {
  t: CatalogTexts;
  label?: string;
  targets: readonly InstallationRecord[];
  target: string;
  defaultTargetId: number | undefined;
  onTarget(id: string): void;
}) {
  return (
    <select
      aria-label={props.label}
      value={props.target}
      onChange={(e) => props.onTarget((e.currentTarget as HTMLSelectElement).value)}
    >
      <option value="">{props.t.importUnavailable}</option>
      {props.targets.map((i) => (
        <option key={i.id} value={String(i.id)}>
          {i.id === props.defaultTargetId ? `${i.name} · default` : i.name}
        </option>
      ))}
    </select>
  );
}

function Isolated({ text }: { text: string }) {
  return <bdi dir="auto">{text}</bdi>;
}

export function CatalogCard(props: Props) {
  const { language, t, item, detail } = props;
  const [coverFailed, setCoverFailed] = useState(false);
  const num = numberIn(language);
  const date = (value: unknown) => formatDate(language, typeof value === 'string' ? value : '', 'dateMedium');
  const beatmap = item.item_type === 'beatmap';
  const cover = coverFailed ? null : coverAddress(item.cover_url);
  const badges = beatmap
    ? (item.difficulties ?? [])
        .slice(0, BADGE_LIMIT)
        .map((d) => cutText(typeof d?.version === 'string' ? d.version.trim() : '', TEXT_LIMIT))
        .filter((v) => v !== '')
    : [];
  const uploader = typeof item.uploader === 'string' ? item.uploader : '';

  return (
    <article class={props.selected ? 'catalog-card is-selected' : 'catalog-card'} data-sha256={item.sha256}>
      <label class="catalog-card-select">
        <input
          type="checkbox"
          checked={props.selected}
          aria-label={`${t.selectPage}: ${item.title}`}
          onChange={props.onToggleSelected}
        />
      </label>
      {cover ? (
        <img
          class="catalog-card-art catalog-cover"
          src={cover}
          alt=""
          loading="lazy"
          onError={() => setCoverFailed(true)}
        />
      ) : (
        <div class="catalog-card-art catalog-tile" aria-hidden="true">
          {beatmap ? '♫' : '◉'}
        </div>
      )}
      <div class="catalog-card-body">
        <span class="catalog-kind">{beatmap ? t.beatmap : t.skin}</span>
        <h3 class="catalog-title">
          <Isolated text={item.title} />
        </h3>
        <p class="catalog-byline">
          <Isolated text={item.artist || '—'} /> · <Isolated text={item.creator} />
        </p>
        {uploader !== '' && (
          <p class="catalog-uploader">
            {t.uploader}: <Isolated text={uploader} />
          </p>
        )}
        {beatmap && (
          <p class="catalog-facts">
            <Isolated text={item.version} /> · {num(item.difficulty_rating)} {t.stars} ·{' '}
            {modeName(t, item.game_mode) ?? '—'}
          </p>
        )}
        {badges.length > 0 && (
          <div class="catalog-badges" role="list" aria-label={CATALOG_TEXTS[language].difficulty}>
            {badges.map((version, i) => (
              <span role="listitem" class="catalog-badge catalog-difficulty-badge" key={`${i}-${version}`}>
                <Isolated text={version} />
              </span>
            ))}
          </div>
        )}
        <p class="catalog-stats">
          <span>{num(item.download_count)} ↓</span>
          <span>{num(item.favorite_count)} ♥</span>
          <span>
            {num(item.play_count)} {t.playCount}
          </span>
          <span>
            {num(item.file_size)} {t.size}
          </span>
          <span>
            {t.uploaded}: {date(item.created_at)}
          </span>
        </p>
        <div class="catalog-card-actions">
          <button
            type="button"
            class="button button-quiet catalog-favorite"
            disabled={props.favoriteBusy}
            onClick={props.onFavorite}
          >
            {props.favoriteBusy
              ? t.loading
              : `${props.mark === true ? t.unfavorite : t.favorite} ♥ (${num(item.favorite_count)})`}
          </button>
          <button
            type="button"
            class="button button-quiet catalog-comments-button"
            aria-expanded={props.commentsOpen}
            onClick={props.onToggleComments}
          >
            {props.commentBusy ? t.loading : `${t.comments} (${num(props.comments?.length ?? 0)})`}
          </button>
          {!detail && (
            <button
              type="button"
              class="button button-quiet catalog-details-button"
              disabled={props.detailLoading}
              onClick={props.onDetails}
            >
              {props.detailLoading ? t.detailLoading : t.details}
            </button>
          )}
        </div>
        {props.commentsOpen && <CommentsPanel {...props} />}
      </div>
      {detail && <DetailsPanel {...props} detail={detail} />}
    </article>
  );
}

function CommentsPanel({ language, t, comments, signedIn, commentBusy, draft, onDraft, onPost }: Props) {
  return (
    <div class="catalog-comments">
      <h4>{t.comments}</h4>
      {comments && comments.length === 0 && <p class="catalog-comments-empty">{t.commentEmpty}</p>}
      {comments && comments.length > 0 && (
        <ul>
          {comments.map((c) => (
            <li key={c.id}>
              <strong>
                <Isolated text={c.username} />
              </strong>
              : <Isolated text={c.content} /> {formatDate(language, c.created_at, 'dateMedium')}
            </li>
          ))}
        </ul>
      )}
      {!signedIn && (
        <p class="catalog-comments-sign-in" role="status">
          {t.signIn}
        </p>
      )}
      <label class="field">
        <span>{t.commentPlaceholder}</span>
        <textarea
          maxLength={1000}
          rows={3}
          value={draft}
          onInput={(e) => onDraft((e.currentTarget as HTMLTextAreaElement).value)}
        />
      </label>
      <span class="catalog-comment-counter">{codePoints(draft)}/1000</span>
      <button
        type="button"
        class="button button-coral"
        disabled={commentBusy || !signedIn || draft.trim() === ''}
        onClick={onPost}
      >
        {commentBusy ? t.postingComment : t.postComment}
      </button>
    </div>
  );
}

function DetailsPanel(props: Props & { detail: CatalogItem }) {
  const { language, t, detail } = props;
  const num = numberIn(language);
  const beatmap = detail.item_type === 'beatmap';
  const cover = coverAddress(detail.cover_url);
  const uploader = typeof detail.uploader === 'string' ? detail.uploader : '';
  const difficulties = detail.difficulties ?? [];
  const date = formatDate(language, typeof detail.created_at === 'string' ? detail.created_at : '', 'dateMedium');
  return (
    <div class="catalog-details">
      <div class="catalog-details-bar">
        <button type="button" class="button button-quiet" onClick={props.onCloseDetails}>
          ← {t.hideDetails}
        </button>
        <span>
          {t.beatmap} · <Isolated text={detail.version} />
        </span>
      </div>
      <div class={cover ? 'catalog-detail-hero has-cover' : 'catalog-detail-hero'} style={heroBackground(cover)}>
        <span class="catalog-kind">{beatmap ? t.beatmap : t.skin}</span>
        <span class="catalog-kicker">{beatmap ? (modeName(t, detail.game_mode) ?? 'osu!') : t.skin}</span>
        <h2>
          <Isolated text={detail.title} />
        </h2>
        <p>
          <Isolated text={detail.artist} />
        </p>
        <p>
          {t.mapper} <Isolated text={detail.creator} />
          {uploader !== '' && uploader !== detail.creator && (
            <>
              {' · '}
              {t.uploader}: <Isolated text={uploader} />
            </>
          )}
        </p>
        <div class="catalog-hero-actions">
          <button type="button" class="button button-coral" onClick={props.onSelectForTransfer}>
            {t.selectForTransfer}
          </button>
          <ImportTargetChoice
            t={t}
            label={t.importInto}
            targets={props.targets}
            target={props.target}
            defaultTargetId={props.defaultTargetId}
            onTarget={props.onTarget}
          />
        </div>
        <span class="catalog-rating">
          {formatPageNumber(language, typeof detail.difficulty_rating === 'number' ? detail.difficulty_rating : 0, 1)} ★{' '}
          {t.stars}
        </span>
      </div>
      <section class="catalog-details-section">
        <p class="catalog-section-number">
          {CATALOG_TEXTS[language].sectionOne} / {t.difficulty}
        </p>
        <h3>{t.difficulty}</h3>
        {beatmap && difficulties.length > 0 ? (
          <ul class="catalog-difficulty-rows">
            {difficulties.map((d, i) => (
              <li key={`${i}-${d.path}`}>
                <span class={`difficulty-dot dot-${i % 5}`} aria-hidden="true" />
                <Isolated text={d.version} />
                {i === 0 && ' •'}
              </li>
            ))}
          </ul>
        ) : (
          <p>
            <Isolated text={detail.version} />
          </p>
        )}
      </section>
      <section class="catalog-details-section">
        <p class="catalog-section-number">
          {CATALOG_TEXTS[language].sectionTwo} / {t.modeLabel}
        </p>
        <h3>{t.modeLabel}</h3>
        <dl class="catalog-facts-list">
          {beatmap && (
            <>
              <dt>{t.modeLabel}</dt>
              <dd>{modeName(t, detail.game_mode) ?? '—'}</dd>
              <dt>{t.bpm}</dt>
              <dd>{num(detail.bpm)}</dd>
              <dt>{t.length}</dt>
              <dd>{lengthText(detail.total_length_seconds)}</dd>
            </>
          )}
          <dt>{t.fileSize}</dt>
          <dd>
            {num(detail.file_size)} {t.size}
          </dd>
          <dt>{t.created}</dt>
          <dd>{date}</dd>
          {typeof detail.tags === 'string' && detail.tags !== '' && (
            <>
              <dt>{t.tags}</dt>
              <dd>
                <Isolated text={detail.tags} />
              </dd>
            </>
          )}
        </dl>
        <p class="catalog-details-counts">
          <span>
            {num(detail.download_count)} {t.downloads}
          </span>
          <span>
            {num(detail.play_count)} {t.playCount}
          </span>
          <span>
            {num(detail.favorite_count)} {t.favorites}
          </span>
        </p>
        <p class="catalog-note">{t.noExternalMedia}</p>
      </section>
      <section class="catalog-details-section">
        <p class="catalog-section-number">
          {CATALOG_TEXTS[language].sectionThree} / {t.comments}
        </p>
        <h3>{t.comments}</h3>
        <button
          type="button"
          class="button button-quiet"
          aria-expanded={props.commentsOpen}
          onClick={props.onToggleComments}
        >
          {props.commentsOpen ? t.hideDetails : t.loadComments}
        </button>
        {props.commentsOpen &&
          props.comments &&
          (props.comments.length === 0 ? (
            <p>{t.commentEmpty}</p>
          ) : (
            <ul class="catalog-detail-comments">
              {props.comments.map((c) => (
                <li key={c.id}>
                  <strong>
                    <Isolated text={c.username} />
                  </strong>
                  {' · '}
                  {formatDate(language, c.created_at, 'dateMedium')}
                  <br />
                  <Isolated text={c.content} />
                </li>
              ))}
            </ul>
          ))}
      </section>
    </div>
  );
}
