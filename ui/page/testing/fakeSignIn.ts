// A scripted share service behind a fake fetch, and a credential store behind the fake bridge,
// for the sign-in client and the pages that use it.

import { vi } from 'vitest';

import { createSession } from '../account/session';
import { NativeApi } from '../bridge/native';
import { type FakeBridge, installFakeBridge } from './fakeBridge';

export const BASE = 'http://127.0.0.1:9';
export const DEVICE = '0f8fad5b-d9cb-469f-a165-70867728950e';

export interface Credentials {
  access_token: string;
  refresh_token: string;
  offline_grant: string | null;
}

export interface Request {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: Record<string, unknown> | null;
  init: RequestInit;
}

export type Answer =
  { status: number; body?: unknown; raw?: string } | 'network' | Promise<{ status: number; body?: unknown }>;
export type Route = (req: Request) => Answer;

// A credential store behind the fake bridge, and a scripted service behind a fake fetch.
export function harness({ desktop = true, base = BASE } = {}) {
  const creds = new Map<string, Credentials>();
  const failing = new Set<string>();
  // The text a failing command answers with, where a test names one.
  const failures = new Map<string, string>();
  const answer = (cmd: string, run: (args: Record<string, unknown>) => unknown) => (args: Record<string, unknown>) =>
    failing.has(cmd) ? { error: failures.get(cmd) ?? `${cmd} failed in the keyring` } : { value: run(args) };
  const bridge: FakeBridge = installFakeBridge({
    read_access_token: answer('read_access_token', (a) => creds.get(a.account as string)?.access_token ?? null),
    read_refresh_token: answer('read_refresh_token', (a) => creds.get(a.account as string)?.refresh_token || null),
    store_session_credentials: answer('store_session_credentials', (a) => {
      creds.set(a.account as string, {
        access_token: a.accessToken as string,
        refresh_token: a.refreshToken as string,
        offline_grant: a.offlineGrant as string | null,
      });
      return null;
    }),
    store_refreshed_session_credentials: answer('store_refreshed_session_credentials', (a) => {
      const before = creds.get(a.account as string);
      creds.set(a.account as string, {
        access_token: a.accessToken as string,
        refresh_token: a.refreshToken as string,
        offline_grant: (a.offlineGrant as string | null) ?? before?.offline_grant ?? null,
      });
      return null;
    }),
    delete_access_token: answer('delete_access_token', (a) => {
      creds.delete(a.account as string);
      return null;
    }),
    get_or_create_device_uuid: answer('get_or_create_device_uuid', () => DEVICE),
  });
  if (!desktop) bridge.remove();

  const requests: Request[] = [];
  const routes: Record<string, Route> = {};
  const fetch = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = new URL(String(input));
    const headers = { ...(init.headers as Record<string, string>) };
    const req: Request = {
      method: init.method ?? 'GET',
      path: url.pathname,
      headers,
      body: typeof init.body === 'string' ? JSON.parse(init.body) : null,
      init,
    };
    requests.push(req);
    const route = routes[`${req.method} ${url.pathname}`];
    if (!route) throw new TypeError('Load failed');
    const a = await route(req);
    if (a === 'network') throw new TypeError('Load failed');
    const text = a.status === 204 ? null : 'raw' in a && a.raw !== undefined ? a.raw : JSON.stringify(a.body ?? {});
    return new Response(text, { status: a.status });
  }) as unknown as typeof globalThis.fetch;
  const session = createSession({ api: NativeApi, fetch, baseUrl: () => base });
  const on = (key: string, route: Route) => {
    routes[key] = route;
  };
  const sent = (path: string) => requests.filter((r) => r.path === `/api/v1/auth/${path}/`);
  return { creds, failing, failures, bridge, requests, on, sent, session };
}

export type Harness = ReturnType<typeof harness>;

export const tokens = (n: string) => ({
  token: `access-${n}`,
  refresh_token: `refresh-${n}`,
  offline_grant: `grant-${n}`,
});

// The fake service: +1 is known (user 7), any other number must link an osu! account first.
export function serveSignIn(h: Harness): void {
  h.on('POST /api/v1/auth/request-otp/', () => ({ status: 200, body: { detail: 'sent' } }));
  h.on('POST /api/v1/auth/verify-otp/', (req) =>
    req.body?.code !== '123456'
      ? { status: 400, body: { error: 'Invalid code' } }
      : req.body?.phone_number === '+1'
        ? { status: 200, body: { status: 'authenticated', ...tokens('7'), user: { id: 7, username: 'peppy' } } }
        : { status: 200, body: { status: 'registration_required', registration_token: 'reg-1' } },
  );
  h.on('POST /api/v1/auth/link-account/', (req) =>
    req.body?.osu_password === 'right-password'
      ? { status: 200, body: { ...tokens('8'), user: { id: 8, username: String(req.body.osu_username) } } }
      : { status: 400, body: { error: 'Wrong osu! password' } },
  );
  h.on('GET /api/v1/auth/profile/', (req) =>
    req.headers.Authorization?.startsWith('Token access-')
      ? { status: 200, body: { username: 'from service' } }
      : { status: 401 },
  );
  h.on('POST /api/v1/auth/logout/', () => ({ status: 200, body: {} }));
}
