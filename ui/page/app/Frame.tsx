import './shell.css';
import type { Session } from '../account/session';
import type { NativeApiTable } from '../bridge/native';
import { API_BASE_URL } from '../config';
import { dictionary, formatCount } from '../i18n/locale';
import type { MainTexts } from '../i18n/main';
import { Toasts } from '../notices/Toasts';
import { LazerStatusPage } from '../lazer/LazerStatusPage';
import { ClientPicker } from '../library/ClientPicker';
import { LibraryPage } from '../library/LibraryPage';
// Style sheets stand in the order of their first import: the share dialog's follows the library's.
import { ShareDialog } from '../sharing/ShareCreation';
import { CatalogPage } from '../catalog/CatalogPage';
import { CollectionsPage } from '../catalog/CollectionsPage';
import { Palette } from '../palette/Palette';
import { AccountPage } from '../account/AccountPage';
import { MySharesPage } from '../myShares/MySharesPage';
import { SHARES_TEXTS } from '../myShares/texts';
import { ConfirmHost } from '../frame/Confirm';
import { HomePage } from '../home/HomePage';
import { SettingsPage } from '../settings/SettingsPage';
import { ReceivePage } from '../sharing/ReceivePage';
import { ActivityStrip, StableSelect, TransfersTrigger, stableDestinations } from '../transfers/Activity';
import { TransferPanel } from '../transfers/Panel';
import { TransferPage } from './transferPages';
import { countTransfers } from '../parts/transferRows';
import type { Shell } from './controller';
import { type CountSource, NAVIGATION, breadcrumbTitle, navText, pageOf } from '../frame/routes';
import type { ShellState } from '../frame/state';
import { SHELL_TEXTS } from '../frame/texts';

interface Props {
  state: ShellState;
  shell: Shell;
}

// What the pages are handed besides the state and the handlers.
interface Wiring {
  api: NativeApiTable;
  session: Session;
}

function count(state: ShellState, source: CountSource | undefined): number | undefined {
  if (source === 'beatmaps') return state.local.library.beatmaps.length;
  if (source === 'skins') return state.local.library.skins.length;
  if (source === 'transfers' || source === 'downloads' || source === 'uploads') {
    const counts = countTransfers(state.transfers.downloadTasks, state.transfers.uploadJobs);
    if (source === 'downloads') return counts.unfinished;
    if (source === 'uploads') return counts.pausedUploads;
    return counts.unfinished + counts.pausedUploads;
  }
  return undefined;
}

// Settings, scrolled to its installations once the page is drawn.
function openInstallationSettings(shell: Shell): void {
  shell.navigate('settings');
  setTimeout(() => document.getElementById('settings-installations')?.scrollIntoView({ block: 'start' }), 0);
}

function Rail({ state, shell, t }: Props & { t: MainTexts }) {
  const { language, sidebarCollapsed } = state.preferences;
  const { route } = state.navigation;
  const signedIn = state.session.accountId !== '';
  return (
    <aside class="rail">
      <div class="brand-row">
        <button type="button" class="wordmark" onClick={() => shell.navigate('library')}>
          <span class="wordmark-mark" aria-hidden="true" dir="ltr">
            o.
          </span>
          <span class="wordmark-name">{t.brand}</span>
        </button>
        <button
          type="button"
          class="collapse-button"
          aria-label={sidebarCollapsed ? SHELL_TEXTS[language].expandSidebar : SHELL_TEXTS[language].collapseSidebar}
          onClick={shell.toggleSidebar}
        >
          {sidebarCollapsed ? '»' : '«'}
        </button>
      </div>
      <nav class="rail-nav" aria-label={t.mainNavigation}>
        {NAVIGATION.map((entry) => {
          if (entry.kind === 'caption') {
            const text = navText(language, entry.text);
            return (
              <div class="rail-caption" key={text}>
                {text}
              </div>
            );
          }
          const current = route === entry.route || (entry.kind === 'link' && entry.also === route);
          const label =
            entry.kind === 'account'
              ? signedIn
                ? t.accountLabel
                : SHELL_TEXTS[language].signAccount
              : navText(language, entry.text);
          const n = entry.kind === 'link' ? count(state, entry.count) : undefined;
          return (
            <button
              type="button"
              key={entry.route}
              class={current ? 'rail-link is-active' : 'rail-link'}
              aria-current={current ? 'page' : undefined}
              title={sidebarCollapsed ? label : undefined}
              onClick={() => shell.navigate(entry.route)}
            >
              <span class="rail-icon" aria-hidden="true">
                {entry.glyph}
              </span>
              <span class="rail-label">{label}</span>
              {entry.kind === 'account' && <span class={signedIn ? 'account-dot is-signed-in' : 'account-dot'} />}
              {typeof n === 'number' && <span class="rail-count">{formatCount(n, language)}</span>}
            </button>
          );
        })}
      </nav>
      <div class="rail-spacer" />
      <div class="rail-foot">
        <span class="live-dot" aria-hidden="true" />
        {state.session.desktop ? t.desktopMode : t.previewMode}
      </div>
    </aside>
  );
}

function TopLine({ state, shell, t }: Props & { t: MainTexts }) {
  const { language } = state.preferences;
  const signedIn = state.session.accountId !== '';
  const { stables, chosen } = stableDestinations(state.local.installations);
  return (
    <header class="topline">
      <div class="breadcrumb">
        <span>{t.brand}</span>
        <span class="breadcrumb-separator">/</span>
        <strong>{breadcrumbTitle(language, state.navigation.route)}</strong>
      </div>
      <div class="top-tools">
        <div class="search-box">
          <input
            type="search"
            value={state.local.search}
            placeholder={t.search}
            aria-label={t.search}
            onInput={(event) => shell.setSearch((event.currentTarget as HTMLInputElement).value)}
          />
          <kbd>Ctrl K</kbd>
          <button
            type="button"
            class="search-open"
            aria-label={SHELL_TEXTS[language].openQuickSearch}
            onClick={(event) => shell.openPalette(event.currentTarget)}
          >
            ↗
          </button>
        </div>
        {chosen ? (
          <label class="top-destination-control">
            <span class="top-control-glyph" aria-hidden="true">
              ◈
            </span>
            <StableSelect
              stables={stables}
              chosen={chosen}
              label={SHELL_TEXTS[language].stableDestination}
              disabled={state.local.localOperation === 'scan'}
              onChange={shell.setDefaultInstallation}
            />
          </label>
        ) : (
          <button type="button" class="top-destination-control" onClick={() => openInstallationSettings(shell)}>
            <span class="top-control-glyph" aria-hidden="true">
              ◈
            </span>
            <span class="top-control-label">{SHELL_TEXTS[language].setUpOsuDestination} ↗</span>
          </button>
        )}
        <TransfersTrigger state={state} onOpenPanel={() => shell.setTransferPanel(true)} onNavigate={shell.navigate} />
        <button
          type="button"
          class="top-account-control"
          aria-label={signedIn ? t.accountLabel : SHELL_TEXTS[language].signIn}
          onClick={() => shell.navigate('account')}
        >
          <span class="top-control-glyph" aria-hidden="true">
            ◎
          </span>
          <span class="top-control-label">{signedIn ? t.accountLabel : SHELL_TEXTS[language].signInShort}</span>
        </button>
        <button type="button" class="language-button" aria-label={t.toggleLanguage} onClick={shell.toggleLanguage}>
          {SHELL_TEXTS[language].otherLanguage}
        </button>
      </div>
    </header>
  );
}

function Page({ state, shell, api, session }: Props & Wiring) {
  const page = pageOf(state.navigation.route);
  // Keyed by route: a page left behind takes its previews and panels with it.
  if (page === 'library' || page === 'maps' || page === 'skins')
    return <LibraryPage key={page} state={state} shell={shell} skins={page === 'skins'} />;
  if (page === 'lazer')
    return (
      <LazerStatusPage
        language={state.preferences.language}
        api={api}
        installations={state.local.installations}
        notice={state.notices.status}
        onScan={() => void shell.scan()}
        onCancelScan={() => void shell.cancelScan()}
        scanBusy={state.local.localOperation === 'scan'}
        onAdd={shell.openAdd}
        experimentalOptIn={state.local.lazerOptIn}
        optInBusy={state.local.optInBusy}
        onToggleOptIn={(enabled) => void shell.toggleOptIn(enabled)}
        onSelectCollection={shell.selectCollection}
      />
    );
  if (page === 'home')
    return (
      <HomePage
        language={state.preferences.language}
        api={api}
        beatmaps={state.local.library.beatmaps}
        skins={state.local.library.skins}
        installations={state.local.installations}
        tasks={state.transfers.downloadTasks}
        onNavigate={shell.navigate}
        onScan={() => void shell.scan()}
        onCancelScan={() => void shell.cancelScan()}
        scanBusy={state.local.localOperation === 'scan'}
        onExplore={shell.explore}
      />
    );
  if (page === 'settings')
    return (
      <SettingsPage
        language={state.preferences.language}
        api={api}
        t={dictionary(state.preferences.language)}
        theme={state.preferences.theme}
        onThemeChange={shell.changeTheme}
        transferLimits={state.preferences.transferLimits}
        transferLimitsReady={state.preferences.transferLimitsReady}
        onTransferLimitChange={shell.changeTransferLimit}
        onRestored={shell.restored}
        installations={state.local.installations}
        library={state.local.library}
        scanBusy={state.local.localOperation === 'scan'}
        onAdd={shell.openAdd}
        onDetect={() => void shell.detect()}
        onSetDefault={(id) => void shell.setDefault(id)}
        onUnregister={(id) => void shell.unregister(id)}
        error={state.preferences.transferLimitsError}
        notice={state.notices.status}
        onNotify={shell.notify}
        confirm={(question) => shell.ask(question, dictionary(state.preferences.language).backupRestore)}
      />
    );
  if (page === 'account')
    return <AccountPage language={state.preferences.language} onNotify={shell.notify} session={session} />;
  if (page === 'my-shares')
    return (
      <MySharesPage
        language={state.preferences.language}
        api={api}
        confirm={(question) => shell.ask(question, SHARES_TEXTS[state.preferences.language].revoke)}
        onRevoked={shell.shareCreation.forgetShare}
      />
    );
  if (page === 'catalog')
    return (
      <CatalogPage
        language={state.preferences.language}
        api={api}
        installations={state.local.installations}
        onImported={shell.rescanAfterImport}
        initialQuery={state.navigation.catalogInitialQuery}
        onNotify={shell.notify}
        accountId={state.session.accountId}
        catalog={shell.catalog}
      />
    );
  if (page === 'collections')
    return (
      <CollectionsPage
        language={state.preferences.language}
        api={api}
        installations={state.local.installations}
        onImported={shell.rescanAfterImport}
        onBrowse={() => shell.navigate('catalog')}
        accountId={state.session.accountId}
      />
    );
  if (page === 'shares')
    return (
      <ReceivePage
        language={state.preferences.language}
        status={state.notices.status}
        busy={state.sharing.shareReceiving}
        installations={state.local.installations}
        receiving={shell.shareReceiving}
      />
    );
  // What is left are the transfer pages.
  return <TransferPage state={state} shell={shell} api={api} route={page} />;
}

export function Frame({ state, shell, api, session }: Props & Wiring) {
  const t = dictionary(state.preferences.language);
  const rtl = state.preferences.language === 'fa';
  return (
    <div
      class={state.preferences.sidebarCollapsed ? 'app-frame sidebar-collapsed' : 'app-frame'}
      data-rtl={rtl ? 'true' : 'false'}
    >
      <Rail state={state} shell={shell} t={t} />
      <main class="main-area">
        <TopLine state={state} shell={shell} t={t} />
        <ActivityStrip state={state} onSetDefault={shell.setDefaultInstallation} />
        {state.navigation.transferPanelOpen && (
          <TransferPanel
            state={state}
            onClose={() => shell.setTransferPanel(false)}
            onCancel={shell.cancelPanelDownload}
            onRetryLibrary={shell.reloadLibrary}
          />
        )}
        {state.navigation.paletteOpen && (
          <Palette
            language={state.preferences.language}
            desktop={state.session.desktop}
            search={state.local.search}
            library={state.local.library}
            onSearch={shell.setSearch}
            onClose={shell.closePalette}
            onGoTo={shell.goToSection}
            onExplore={shell.explore}
            searchCatalog={(request) => api.listCatalogItems(API_BASE_URL, request)}
          />
        )}
        <Page state={state} shell={shell} api={api} session={session} />
      </main>
      <ShareDialog
        language={state.preferences.language}
        creating={state.sharing.shareCreating}
        creation={shell.shareCreation}
      />
      {state.navigation.clientPickerOpen && (
        <ClientPicker
          language={state.preferences.language}
          t={t}
          onChoose={(kind) => void shell.chooseClient(kind)}
          onClose={shell.closePicker}
        />
      )}
      <ConfirmHost language={state.preferences.language} confirm={shell.questions} />
      <Toasts
        language={state.preferences.language}
        notices={state.notices.toasts.notices}
        onDismiss={shell.dismissNotice}
        onExpire={shell.dropOldestNotice}
      />
    </div>
  );
}
