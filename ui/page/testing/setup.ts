import { afterAll } from 'vitest';

// Preact's hooks run their after-paint work from a timer of about 35 ms that calls the window's
// animation-frame functions. Waiting that out before a file's environment is torn down keeps a
// late timer from finding those functions gone.
afterAll(() => new Promise<void>((resolve) => setTimeout(resolve, 60)));
