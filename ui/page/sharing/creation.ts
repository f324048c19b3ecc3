// Turning the library selection into a share: the dialog, one queued upload per set or skin,
// following the jobs, creating the share and, when asked, publishing to the catalog.
//
// The first part (queueing) runs while the dialog is open; a failure there keeps the jobs
// queued so far in a memo so that pressing create again queues only the rest. The second part
// runs in the background while the page stays usable.

import { createStore } from '../store/store';
import type { NativeApiTable } from '../bridge/native';
import { type Words, dictionary, fillWords, inBothLanguages, wordsOf } from '../i18n/locale';
import { MAIN } from '../i18n/main';
import type { NoticeKind } from '../notices/queue';
import { failureText } from '../i18n/failure';
import type { ShellStore } from '../frame/state';
import { readAccountId } from '../storage';
import {
  MAX_SHARE_ITEMS,
  PIN_MAX,
  PIN_MIN,
  type UploadDescription,
  catalogProblem,
  catalogProblemText,
  describe,
  memoKey,
  selectedContent,
} from './descriptions';
import { type FollowEnd, followJob } from './follow';
import { SHARE_TEXTS } from './texts';
import type { Publication } from '../parts/ShareBar';
import type { ShareCodeReply, UploadJob } from '../bridge/records';

export const SHARE_TITLE = 'osu! shared library';
export const SHARE_EXPIRES_IN_DAYS = 30;

// Shown in English in both languages.
export const NO_SHARE_CODE = 'Share service returned no share code';

export interface ShareDialogState {
  open: boolean;
  pin: string;
  accessConsent: boolean;
  publish: boolean;
  publishConsent: boolean;
  shareCode: string | null;
  publications: Publication[];
  publishing: boolean;
}

export const CLOSED_DIALOG: ShareDialogState = {
  open: false,
  pin: '',
  accessConsent: false,
  publish: false,
  publishConsent: false,
  shareCode: null,
  publications: [],
  publishing: false,
};

export type DialogAction =
  | { type: 'open' }
  | { type: 'cancel' }
  | { type: 'queued' }
  | { type: 'pin'; pin: string }
  | { type: 'accessConsent'; given: boolean }
  | { type: 'publish'; publish: boolean }
  | { type: 'publishConsent'; given: boolean }
  | { type: 'shared'; code: string; publishing: readonly string[] }
  | { type: 'publishing' }
  | { type: 'published'; results: ReadonlyMap<string, Publication> }
  | { type: 'forget'; code: string };

export function reduceDialog(state: ShareDialogState, action: DialogAction): ShareDialogState {
  switch (action.type) {
    case 'open':
      return { ...CLOSED_DIALOG, open: true };
    case 'cancel':
      return { ...state, open: false, pin: '', accessConsent: false, publish: false, publishConsent: false };
    case 'queued':
      return { ...state, open: false };
    case 'pin':
      return { ...state, pin: action.pin.slice(0, PIN_MAX) };
    case 'accessConsent':
      return { ...state, accessConsent: action.given };
    // A changed choice asks for the consent again.
    case 'publish':
      return { ...state, publish: action.publish, publishConsent: false };
    case 'publishConsent':
      return { ...state, publishConsent: action.given };
    // The items to publish start as not attempted.
    case 'shared':
      return {
        ...state,
        shareCode: action.code,
        publications: action.publishing.map((sha256) => ({ sha256, state: 'not-attempted', error: null })),
      };
    case 'publishing':
      return { ...state, publishing: true };
    case 'published':
      return {
        ...state,
        publications: state.publications.map((p) => action.results.get(p.sha256) ?? p),
        publishing: false,
      };
    // A revoked share's code is no longer one to hand out: its result block goes.
    case 'forget':
      return state.shareCode === action.code ? { ...state, shareCode: null, publications: [] } : state;
  }
}

type Api = Pick<NativeApiTable, 'enqueueUploadJob' | 'getUploadJob' | 'createShareCollection' | 'publishCatalogItem'>;

export interface CreationDeps {
  api: Api;
  store: ShellStore;
  apiBaseUrl: string;
  live: () => boolean;
  // Sets the status line; given in both languages it follows a language switch. A kind, when
  // given, replaces the one guessed from the words.
  setStatus: (text: string | Words, kind?: NoticeKind) => void;
  notify: (message: string, type: NoticeKind, title?: string) => void;
  // Reloads the upload-job list for this account.
  refreshJobs: (accountId: string) => Promise<void>;
  wait?: (ms: number) => Promise<void>;
  now?: () => number;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function asJob(answer: unknown): UploadJob {
  const job = answer as UploadJob | null;
  if (!job || typeof job !== 'object' || typeof job.sessionUuid !== 'string' || job.sessionUuid === '') {
    throw 'The upload job could not be read';
  }
  return job;
}

export function createShareCreation({
  api,
  store,
  apiBaseUrl,
  live,
  setStatus,
  notify,
  refreshJobs,
  wait = sleep,
  now = Date.now,
}: CreationDeps) {
  const get = store.getState;
  const dialogStore = createStore(reduceDialog, CLOSED_DIALOG);
  const change = dialogStore.dispatch;
  const dialog = dialogStore.getState;
  const memo = new Map<string, UploadJob>();
  let starting = false;
  // Each background run has its number; stopping or a newer run makes older ones let go.
  let run = 0;
  let stopRequested = false;
  let publicationContext: { accountId: string; apiBase: string; shareCode: string } | null = null;

  const t = () => dictionary(get().preferences.language);
  const own = () => SHARE_TEXTS[get().preferences.language];

  const busy = () => get().sharing.shareCreating;

  function accountOf(): string {
    return get().session.accountId || readAccountId();
  }

  // The refusal that stops a share before anything is queued, or null.
  function refusal(): Words | null {
    if (!get().session.desktop) return wordsOf('shareNeedsLogin');
    if (accountOf() === '') return wordsOf('shareNeedsLogin');
    if (apiBaseUrl === '') return wordsOf('shareApiMissing');
    return null;
  }

  function prepare(): void {
    memo.clear();
    if (get().local.selection.size === 0) return;
    const refused = refusal();
    if (refused) {
      setStatus(refused, 'error');
      return;
    }
    change({ type: 'open' });
  }

  function cancel(): void {
    if (busy()) return;
    memo.clear();
    change({ type: 'cancel' });
  }

  const ready = () => dialog().accessConsent && (!dialog().publish || dialog().publishConsent) && !busy() && !starting;

  async function create(): Promise<void> {
    if (!dialog().open || !ready()) return;
    starting = true;
    try {
      const pin = dialog().pin.trim();
      if (pin.length > 0 && pin.length < PIN_MIN) {
        setStatus(wordsOf('sharePinTooShort'), 'error');
        return;
      }
      const refused = refusal();
      if (refused) {
        setStatus(refused, 'error');
        return;
      }
      const accountId = accountOf();
      const { library, selection } = get().local;
      const content = selectedContent(library, selection);
      const count = content.sets.length + content.skins.length;
      if (count === 0) {
        setStatus(wordsOf('shareNoItems'), 'error');
        return;
      }
      if (count > MAX_SHARE_ITEMS) {
        setStatus(wordsOf('shareLimit'), 'error');
        return;
      }
      const publishing = dialog().publish;
      if (publishing) {
        const problem = catalogProblem(content);
        if (problem) {
          setStatus(`${catalogProblemText(problem)}. ${t().catalogMetadataInvalid}`, 'error');
          return;
        }
      }
      store.dispatch({ type: 'shareCreation', busy: true, progress: null });
      // A progress text: the status line changes without a notice.
      store.dispatch({ type: 'status', text: t().shareProgress });

      const descriptions = describe(content);
      const queued: { description: UploadDescription; job: UploadJob }[] = [];
      for (const description of descriptions) {
        const key = memoKey(accountId, apiBaseUrl, description);
        let job = memo.get(key);
        if (!job) {
          try {
            job = asJob(
              await api.enqueueUploadJob(
                accountId,
                apiBaseUrl,
                description.sourcePath,
                description.kind,
                description.difficultyPaths,
                { ...description.metadata },
              ),
            );
          } catch (failure) {
            if (!live()) return;
            store.dispatch({ type: 'shareCreation', busy: false, progress: null });
            setStatus(failureText(failure, own().uploadFailed));
            return;
          }
          if (!live()) return;
          memo.set(key, job);
        }
        queued.push({ description, job });
      }

      memo.clear();
      change({ type: 'queued' });
      store.dispatch({ type: 'transferPanel', open: true });
      store.dispatch({
        type: 'shareCreation',
        busy: true,
        progress: { current: '', completed: 0, total: queued.length },
      });
      store.dispatch({ type: 'uploadProgress', payload: null, rate: null });
      notify(t().shareProgress, 'info');
      void refreshJobs(accountId).catch(() => undefined);
      void follow(accountId, pin, publishing, queued);
    } finally {
      starting = false;
    }
  }

  async function follow(
    accountId: string,
    pin: string,
    publishing: boolean,
    queued: { description: UploadDescription; job: UploadJob }[],
  ): Promise<void> {
    const mine = ++run;
    stopRequested = false;
    const state = (): 'go' | 'gone' | 'stopped' => {
      if (!live() || mine !== run || get().session.accountId !== accountId) return 'gone';
      return stopRequested ? 'stopped' : 'go';
    };
    const fail = (message: string) => notify(message, 'error', own().shareFailedTitle);
    try {
      const digests: string[] = [];
      let completed = 0;
      for (const { description, job } of queued) {
        store.dispatch({
          type: 'shareCreation',
          busy: true,
          progress: { current: description.displayName, completed, total: queued.length },
        });
        let end: FollowEnd;
        try {
          end = await followJob({
            getJob: () => api.getUploadJob(accountId, job.sessionUuid),
            state,
            wait,
            now,
            progressMark: () => get().transfers.uploadProgress,
            language: () => get().preferences.language,
          });
        } catch (failure) {
          if (state() === 'gone') return;
          fail(failureText(failure, own().uploadFailed));
          return;
        }
        if (end.kind === 'gone') return;
        if (end.kind === 'stopped') {
          notify(own().stoppedWaiting, 'info');
          return;
        }
        if (end.kind === 'failed') {
          fail(end.message);
          return;
        }
        digests.push(end.sha256);
        completed += 1;
        // No item is followed until the next one starts.
        store.dispatch({
          type: 'shareCreation',
          busy: true,
          progress: { current: '', completed, total: queued.length },
        });
      }

      const items = [...new Set(digests)];
      let answer: ShareCodeReply | null;
      try {
        answer = await api.createShareCollection(accountId, apiBaseUrl, {
          title: SHARE_TITLE,
          items,
          isPublic: false,
          pin: pin === '' ? null : pin,
          expiresInDays: SHARE_EXPIRES_IN_DAYS,
        });
      } catch (failure) {
        if (state() === 'gone') return;
        fail(failureText(failure, NO_SHARE_CODE));
        return;
      }
      if (state() === 'gone') return;
      const code = answer?.share_code;
      if (typeof code !== 'string' || code === '') {
        fail(NO_SHARE_CODE);
        return;
      }
      change({ type: 'shared', code, publishing: publishing ? items : [] });
      if (publishing) {
        publicationContext = { accountId, apiBase: apiBaseUrl, shareCode: code };
        // The share is made; the publication runs on its own and keeps its results on the page.
        void publish(items);
        return;
      }
      const said = inBothLanguages((language) => `${MAIN[language].shareSuccess} ${code}`);
      setStatus(said);
      notify(said[get().preferences.language], 'success', own().shareCreated);
    } finally {
      if (mine === run && live()) {
        store.dispatch({ type: 'shareCreation', busy: false, progress: null });
        void refreshJobs(accountId).catch(() => undefined);
      }
    }
  }

  async function publish(digests: readonly string[]): Promise<void> {
    const context = publicationContext;
    if (!context || dialog().publishing) return;
    change({ type: 'publishing' });
    const results = new Map<string, Publication>();
    for (const sha256 of digests) {
      try {
        const answer = await api.publishCatalogItem(context.accountId, context.apiBase, sha256);
        const error = typeof answer?.error === 'string' ? answer.error : null;
        results.set(sha256, { sha256, state: answer?.state === 'published' ? 'published' : 'failed', error });
      } catch (failure) {
        results.set(sha256, { sha256, state: 'failed', error: failureText(failure, 'Publication failed') });
      }
      if (!live()) return;
    }
    change({ type: 'published', results });
    const anyFailed = [...results.values()].some((p) => p.state === 'failed');
    const code = context.shareCode;
    setStatus(
      anyFailed
        ? fillWords(wordsOf('publishPartial'), { code })
        : inBothLanguages((language) => `${MAIN[language].publishSuccess} ${code}`),
    );
  }

  // A newly active account makes the memo meaningless.
  let account = get().session.accountId;
  const unsubscribe = store.subscribe((state) => {
    if (state.session.accountId !== account) {
      account = state.session.accountId;
      memo.clear();
    }
  });

  return {
    state: dialog,
    subscribe: dialogStore.subscribe,
    prepare,
    cancel,
    create,
    canCreate: ready,
    setPin: (pin: string) => change({ type: 'pin', pin }),
    setAccessConsent: (given: boolean) => change({ type: 'accessConsent', given }),
    setPublish: (publish: boolean) => change({ type: 'publish', publish }),
    setPublishConsent: (given: boolean) => change({ type: 'publishConsent', given }),
    retryPublications: () =>
      publish(
        dialog()
          .publications.filter((p) => p.state === 'failed')
          .map((p) => p.sha256),
      ),
    forgetShare: (code: string) => change({ type: 'forget', code }),
    // Stops following the jobs; they keep running natively.
    stopWaiting: () => {
      if (busy()) stopRequested = true;
    },
    dispose: unsubscribe,
  };
}

export type ShareCreation = ReturnType<typeof createShareCreation>;
