import { describe, expect, it } from 'vitest';

import { ROUTES, breadcrumbTitle, pageOf } from './routes';

describe('routes', () => {
  it('shows the library for a route that is none of the pages, and for "maps"', () => {
    expect(pageOf('nowhere')).toBe('library');
    expect(pageOf('')).toBe('library');
    expect(pageOf('maps')).toBe('maps');
    expect(breadcrumbTitle('en', 'nowhere')).toBe('Your library');
    expect(breadcrumbTitle('en', 'maps')).toBe('Your library');
    expect(breadcrumbTitle('fa', 'maps')).toBe('کتابخانه شما');
  });

  it('has a breadcrumb title for each page in both languages', () => {
    for (const route of ROUTES) {
      expect(breadcrumbTitle('en', route), route).not.toBe('');
      expect(breadcrumbTitle('fa', route), route).not.toBe(breadcrumbTitle('en', route));
    }
  });
});
