// The shares the signed-in user has made, fifty at a time, with revocation of a live link.

import { Said } from '../notices/StatusLine';
import { useEffect } from 'preact/hooks';

import { useActiveAccountId } from '../parts/accounts';
import { isDesktopShell } from '../bridge/native';
import { useFlow, useSource } from '../store/store';
import { API_BASE_URL } from '../config';
import { caption, counted, formatCount } from '../i18n/locale';
import type { Language } from '../storage';
import { type SharesApi, createMyShares } from './sharesState';
import { SHARES_TEXTS } from './texts';
import './shares.css';
import type { MyShare } from '../bridge/records';

export { LOAD_FAILED, PAGE_SIZE, REVOKE_FAILED, type SharesApi } from './sharesState';

type CardState = 'revoked' | 'expired' | 'active';

function expiryOf(share: MyShare): Date | null {
  const date = new Date(share.expires_at);
  return Number.isFinite(date.getTime()) ? date : null;
}

function stateOf(share: MyShare, now: number): CardState {
  if (typeof share.revoked_at === 'string' && share.revoked_at !== '') return 'revoked';
  const expiry = expiryOf(share);
  return expiry !== null && expiry.getTime() <= now ? 'expired' : 'active';
}

export interface MySharesProps {
  language: Language;
  api: SharesApi;
  apiBaseUrl?: string;
  now?: () => number;
  // The page's own question (the shell's dialog), answered at once or later; without one
  // nothing is revoked.
  confirm?: (text: string) => boolean | Promise<boolean>;
  // Told the code of each share revoked here.
  onRevoked?: (code: string) => void;
}

export function MySharesList({
  language,
  api,
  apiBaseUrl = API_BASE_URL,
  now = Date.now,
  confirm = () => false,
  onRevoked,
}: MySharesProps) {
  const t = SHARES_TEXTS[language];
  const accountId = useActiveAccountId();
  const list = useFlow(createMyShares, {
    api,
    apiBaseUrl,
    desktop: isDesktopShell(),
    language,
    accountId,
    now,
    confirm,
    onRevoked,
  });
  const { shares, total, nextOffset, exhausted, loading, message, revoking } = useSource(list);

  useEffect(() => list.close, []);

  // At open, and again whenever another account becomes the active one.
  useEffect(() => {
    void list.showAccount(accountId);
  }, [accountId]);

  if (accountId === '') return <p class="scan-status">{t.signIn}</p>;

  const moment = now();
  const locale = language === 'en' ? 'en' : 'fa-IR';
  const format = new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' });
  return (
    <section class="my-shares" aria-label={t.myShares}>
      <div class="share-management-heading">
        <h2>
          {t.myShares} <small>{formatCount(total, language)}</small>
        </h2>
        <button type="button" class="button button-quiet" disabled={loading} onClick={() => void list.load(true)}>
          {loading ? t.loading : t.refresh}
        </button>
      </div>
      {message !== '' && (
        <p class="scan-status" role="alert">
          <Said text={message} language={language} />
        </p>
      )}
      {shares.length === 0 && !loading && message === '' && <p>{t.empty}</p>}
      <div class="my-share-list">
        {shares.map((share) => {
          const state = stateOf(share, moment);
          const expiry = expiryOf(share);
          const stateText =
            state === 'revoked' ? t.revoked : state === 'expired' ? t.expired : expiry ? t.codeAccess : t.invalidExpiry;
          return (
            <article key={share.share_code} class={`my-share-card is-${state}`}>
              <div class="my-share-card-main">
                <div class="share-card-heading">
                  <p class="share-card-kicker">{t.kicker}</p>
                  <h3 dir="auto">{share.title === '' ? t.untitled : share.title}</h3>
                  <span class={`share-status-pill status-${state}`}>{stateText}</span>
                </div>
                <code class="share-code-feature my-share-code" tabIndex={0} dir="ltr">
                  {share.share_code}
                </code>
                <div class="share-attributes">
                  <span class={share.is_public ? 'share-attribute is-public' : 'share-attribute'}>
                    {share.is_public ? t.public : t.private}
                  </span>
                  <span class="share-attribute">{share.pin_protected ? t.protectedShare : t.byCode}</span>
                  <span class="share-attribute">{counted(language, share.items_count, t.item, t.items)}</span>
                </div>
                <p class="share-expiry-line">
                  {t.expires}{' '}
                  {expiry ? (
                    <time dateTime={expiry.toISOString()}>{format.format(expiry)}</time>
                  ) : (
                    <time>{t.unavailable}</time>
                  )}
                </p>
              </div>
              <div class="share-card-actions">
                {state === 'active' && (
                  <button
                    type="button"
                    class="button button-danger-quiet"
                    disabled={revoking !== null}
                    onClick={() => void list.revoke(share.share_code)}
                  >
                    {revoking === share.share_code ? t.loading : t.revoke}
                  </button>
                )}
              </div>
            </article>
          );
        })}
      </div>
      {nextOffset < total && !exhausted && (
        <button type="button" class="button button-quiet" disabled={loading} onClick={() => void list.load(false)}>
          {t.loadMore}
        </button>
      )}
    </section>
  );
}

export function MySharesPage(props: MySharesProps) {
  const { language } = props;
  return (
    <section class="page settings-page share-lookup" aria-labelledby="my-shares-title">
      <p class="page-eyebrow">{caption(language, 'QUARNS / SHARING')}</p>
      <h1 id="my-shares-title" class="page-title">
        {SHARES_TEXTS[language].myShares}
      </h1>
      <MySharesList {...props} />
    </section>
  );
}
