// The three transfer pages, fed from the shell's lists and handlers.

import type { NativeApiTable } from '../bridge/native';
import { API_BASE_URL } from '../config';
import type { Shell } from './controller';
import type { ShellState } from '../frame/state';
import { DownloadsPage } from '../transfers/DownloadsPage';
import { TransferCenterPage } from '../transfers/TransferCenterPage';
import { UploadsPage } from '../transfers/UploadsPage';

interface Props {
  state: ShellState;
  shell: Shell;
  api: NativeApiTable;
  route: string;
}

export function TransferPage({ state, shell, api, route }: Props) {
  const { language } = state.preferences;
  if (route === 'downloads') {
    return (
      <DownloadsPage
        language={language}
        api={api}
        tasks={state.transfers.downloadTasks}
        rates={state.transfers.downloadRates}
        onNavigate={shell.navigate}
        onRefresh={shell.refreshDownloads}
      />
    );
  }
  if (route === 'uploads') {
    return (
      <UploadsPage
        language={language}
        accountId={state.session.accountId}
        apiBaseUrl={API_BASE_URL}
        jobs={state.transfers.uploadJobs}
        error={state.transfers.uploadJobsError}
        resuming={state.transfers.resumingUploads}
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
      tasks={state.transfers.downloadTasks}
      rates={state.transfers.downloadRates}
      uploads={state.transfers.uploadJobs}
      onNavigate={shell.navigate}
      onRefreshDownloads={shell.refreshDownloads}
      onRefreshUploads={shell.refreshUploads}
    />
  );
}
