// The shares the signed-in user has made, fifty at a time, with revocation of a live link.

import { Said } from '../notices/StatusLine';
import { useEffect, useRef, useState } from 'preact/hooks';

import { useActiveAccountId } from '../parts/accounts';
import { type NativeApiTable, isDesktopShell } from '../bridge/native';
import { API_BASE_URL } from '../config';
import { caption, counted, formatCount } from '../i18n/locale';
import { failureText } from '../i18n/failure';
import type { Language } from '../storage';
import { SHARES_TEXTS } from './texts';
import './shares.css';
import type { MyShare } from '../bridge/records';

export const PAGE_SIZE = 50;
export const LOAD_FAILED = SHARES_TEXTS.en.loadFailed;
export const REVOKE_FAILED = SHARES_TEXTS.en.revokeFailed;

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

// The calls the list makes.
export type SharesApi = Pick<NativeApiTable, 'listMyShares' | 'revokeMyShare'>;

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
  const [shares, setShares] = useState<MyShare[]>([]);
  const [total, setTotal] = useState(0);
  const [nextOffset, setNextOffset] = useState(0);
  // A page that comes back empty ends the list, whatever the count said.
  const [exhausted, setExhausted] = useState(false);
  const [loading, setLoading] = useState(false);
  const [message, setMessage] = useState('');
  const [revoking, setRevoking] = useState<string | null>(null);
  const loadingRef = useRef(false);
  const revokingRef = useRef(false);
  const live = useRef(true);
  // Answers for an account that is no longer the active one are dropped.
  const generation = useRef(0);

  async function load(reset: boolean, account = accountId) {
    if (loadingRef.current) return;
    if (!isDesktopShell()) {
      setMessage(t.desktopOnly);
      return;
    }
    if (apiBaseUrl === '') {
      setMessage(t.apiMissing);
      return;
    }
    if (account === '') return;
    const offset = reset ? 0 : nextOffset;
    const mine = ++generation.current;
    loadingRef.current = true;
    setLoading(true);
    setMessage('');
    try {
      const page = await api.listMyShares(account, apiBaseUrl, PAGE_SIZE, offset);
      if (!live.current || mine !== generation.current) return;
      setShares((held) => (reset ? page.results : [...held, ...page.results]));
      setTotal(page.count);
      setNextOffset(offset + page.results.length);
      setExhausted(page.results.length === 0);
    } catch (failure) {
      if (live.current && mine === generation.current) setMessage(failureText(failure, t.loadFailed));
    } finally {
      if (live.current && mine === generation.current) {
        loadingRef.current = false;
        setLoading(false);
      }
    }
  }

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // At open, and again whenever another account becomes the active one.
  useEffect(() => {
    setShares([]);
    setTotal(0);
    setNextOffset(0);
    setExhausted(false);
    loadingRef.current = false;
    void load(true, accountId);
  }, [accountId]);

  async function revoke(code: string) {
    if (accountId === '' || apiBaseUrl === '' || revokingRef.current) return;
    revokingRef.current = true;
    if (!(await confirm(t.revokeConfirm))) {
      revokingRef.current = false;
      return;
    }
    setRevoking(code);
    setMessage('');
    try {
      await api.revokeMyShare(accountId, apiBaseUrl, code);
      const at = new Date(now()).toISOString();
      onRevoked?.(code);
      if (live.current) setShares((held) => held.map((s) => (s.share_code === code ? { ...s, revoked_at: at } : s)));
    } catch (failure) {
      if (live.current) setMessage(failureText(failure, t.revokeFailed));
    } finally {
      revokingRef.current = false;
      if (live.current) setRevoking(null);
    }
  }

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
        <button type="button" class="button button-quiet" disabled={loading} onClick={() => void load(true)}>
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
                    onClick={() => void revoke(share.share_code)}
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
        <button type="button" class="button button-quiet" disabled={loading} onClick={() => void load(false)}>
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
