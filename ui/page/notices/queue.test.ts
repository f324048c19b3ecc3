import { describe, expect, it } from 'vitest';

import { EMPTY_QUEUE, type ToastQueue, classifyStatus, desktopTitle, noticeId, raise } from './queue';

const messages = (q: ToastQueue) => q.notices.map((n) => n.message);

describe('toast queue', () => {
  it('drops blank messages and the same message within 50 ms, whatever its kind or title', () => {
    const q1 = raise(EMPTY_QUEUE, { message: 'Saved', type: 'info' }, 1000, 'a');
    expect(q1).not.toBeNull();
    expect(raise(q1!, { message: '   ' }, 2000)).toBeNull();
    expect(raise(q1!, { message: 'Saved', type: 'success', title: 'Done' }, 1049)).toBeNull();
    const q2 = raise(q1!, { message: 'Saved' }, 1050, 'b');
    expect(q2 && messages(q2)).toEqual(['Saved', 'Saved']);
    expect(raise(q1!, { message: 'Other' }, 1001)).not.toBeNull();
  });

  it('keeps the five newest notices, oldest first', () => {
    let q = EMPTY_QUEUE;
    for (let i = 1; i <= 6; i += 1) q = raise(q, { message: `n${i}` }, i * 100, `id${i}`)!;
    expect(messages(q)).toEqual(['n2', 'n3', 'n4', 'n5', 'n6']);
  });

  it('defaults the kind to info and keeps a title only when given', () => {
    const q = raise(EMPTY_QUEUE, { message: 'x' }, 5, 'id')!;
    expect(q.notices[0]).toEqual({ id: 'id', type: 'info', message: 'x', timestamp: 5 });
    expect(desktopTitle(q.notices[0])).toBe('quarn');
    expect(desktopTitle({ ...q.notices[0], type: 'error' })).toBe('quarn Error');
    expect(desktopTitle({ ...q.notices[0], title: 'Download Complete' })).toBe('Download Complete');
  });

  it('makes ids of the time and five base-36 characters', () => {
    expect(noticeId(1700000000000, 0.123456789)).toMatch(/^toast-1700000000000-[0-9a-z]{5}$/);
    expect(noticeId(1, 0)).toMatch(/^toast-1-[0-9a-z]{5}$/);
  });
});

describe('status classifier', () => {
  it.each([
    ['Scanning local library…', null],
    ['در حال اسکن کتابخانهٔ محلی…', null],
    ['Cancelling scan…', null],
    ['درخواست لغو اسکن ارسال شد…', null],
    ['Packaging and uploading selected content…', null],
    ['در حال جست‌وجو…', null],
    ['', null],
    ['   ', null],
    ['Scan cancelled; your previous library is unchanged.', 'success'],
    [
      'Scan failed; your previous library is unchanged. Retry and check that the osu! installation is available.',
      'error',
    ],
    ['Library scan completed successfully.', 'success'],
    ['کتابخانه با موفقیت به‌روزرسانی شد.', 'success'],
    ['اسکن لغو شد؛ کتابخانهٔ قبلی حفظ گردید.', 'success'],
    ['اسکن تمام شد؛ 2 نصب در دسترس نبود یا پشتیبانی نمی‌شود.', 'error'],
    ['اسکن تمام شد؛ 2 نصب در دسترس نبود یا پشتیبانی نمیشود.', 'error'],
    ['Select between 1 and 20 catalog items', 'info'],
    ['Invalid settings preference', 'error'],
    ['خطا در لغو اسکن: x', 'error'],
    ['Could not look up this share.', 'info'],
    ['Ready to scan', 'info'],
    ['2 Installations found', 'info'],
  ])('%j raises %j', (text, kind) => expect(classifyStatus(text)).toBe(kind));
});
