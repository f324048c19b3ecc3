// The three transfer pages, fed from the shell's lists and handlers.

import { API_BASE_URL } from '../config';
import type { Shell } from '../shell/controller';
import type { ShellState } from '../shell/state';
import { DownloadsPage } from './DownloadsPage';
import { TransferCenterPage } from './TransferCenterPage';
import { UploadsPage } from './UploadsPage';

export function TransferPage({ state, shell, route }: { state: ShellState; shell: Shell; route: string }) {
  const { language } = state;
  if (route === 'downloads') {
    return (
      <DownloadsPage
        language={language}
        tasks={state.downloadTasks}
        rates={state.downloadRates}
        onNavigate={shell.navigate}
        onRefresh={shell.refreshDownloads}
      />
    );
  }
  if (route === 'uploads') {
    return (
      <UploadsPage
        language={language}
        accountId={state.accountId}
        apiBaseUrl={API_BASE_URL}
        jobs={state.uploadJobs}
        error={state.uploadJobsError}
        resuming={state.resumingUploads}
        onRefresh={shell.refreshUploads}
        onCancel={shell.cancelUpload}
        onResume={shell.resumeUpload}
        onSignIn={() => shell.navigate('account')}
      />
    );
  }
  return (
    <TransferCenterPage
      language={language}
      tasks={state.downloadTasks}
      rates={state.downloadRates}
      uploads={state.uploadJobs}
      onNavigate={shell.navigate}
      onRefreshDownloads={shell.refreshDownloads}
      onRefreshUploads={shell.refreshUploads}
    />
  );
}
