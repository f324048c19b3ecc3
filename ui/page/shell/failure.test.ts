import { afterEach, describe, expect, it } from 'vitest';

import { MAIN } from '../i18n/main';
import { failureText } from './failure';

describe('failureText', () => {
  afterEach(() => {
    document.documentElement.lang = '';
  });

  it('shows the refusal of an unchosen place in Persian on a Persian page, and other texts as sent', () => {
    const refusal = 'This location was not chosen in this app. Choose it with the file dialog first.';
    document.documentElement.lang = 'fa';
    expect(failureText(refusal, 'x')).toBe(MAIN.fa.locationNotChosen);
    expect(failureText('Disk full', 'x')).toBe('Disk full');
    document.documentElement.lang = 'en';
    expect(failureText(refusal, 'x')).toBe(refusal);
  });

  it('shows the refusal of a changed installation in Persian on a Persian page', () => {
    const changed = "This installation's folder has changed since it was added; add it again.";
    document.documentElement.lang = 'fa';
    expect(failureText(changed, 'x')).toBe(MAIN.fa.installationChanged);
    document.documentElement.lang = 'en';
    expect(failureText(changed, 'x')).toBe(changed);
  });
});
