import './shell.css';
import { dictionary } from '../i18n/locale';
import type { MainTexts } from '../i18n/main';
import { Toasts } from '../notices/Toasts';
import { LazerStatusPage } from '../lazer/LazerStatusPage';
import { ClientPicker } from '../library/ClientPicker';
import { LibraryPage } from '../library/LibraryPage';
import { CatalogPage } from '../catalog/CatalogPage';
import { CollectionsPage } from '../catalog/CollectionsPage';
import { Palette } from '../palette/Palette';
import { AccountPage } from '../account/AccountPage';
import { MySharesPage } from '../shares/MySharesPage';
import { SHARES_TEXTS } from '../shares/texts';
import { ConfirmHost } from './Confirm';
import { HomePage } from '../home/HomePage';
import { SettingsPage } from '../settings/SettingsPage';
import { ReceivePage } from '../share/ReceivePage';
import { ShareDialog } from '../share/ShareCreation';
import { ActivityStrip, StableSelect, TransfersTrigger, stableDestinations } from '../transfers/Activity';
import { TransferPanel } from '../transfers/Panel';
import { TransferPage } from '../transfers/pages';
import { countTransfers } from '../transfers/types';
import type { Shell } from './controller';
import { type CountSource, NAVIGATION, breadcrumbTitle, navText, pageOf } from './routes';
import type { LibrarySlice, ShellState, TransfersSlice } from './state';
import { SHELL_TEXTS } from './texts';

interface Props {
  state: ShellState;
  shell: Shell;
}

function count(state: LibrarySlice & TransfersSlice, source: CountSource | undefined): number | undefined {
  if (source === 'beatmaps') return state.library.beatmaps.length;
  if (source === 'skins') return state.library.skins.length;
  if (source === 'transfers' || source === 'downloads' || source === 'uploads') {
    const counts = countTransfers(state.downloadTasks, state.uploadJobs);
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
  const { language, route, sidebarCollapsed } = state;
  const signedIn = state.accountId !== '';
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
              {typeof n === 'number' && <span class="rail-count">{n}</span>}
            </button>
          );
        })}
      </nav>
      <div class="rail-spacer" />
      <div class="rail-foot">
        <span class="live-dot" aria-hidden="true" />
        {state.desktop ? t.desktopMode : t.previewMode}
      </div>
    </aside>
  );
}

function TopLine({ state, shell, t }: Props & { t: MainTexts }) {
  const { language } = state;
  const signedIn = state.accountId !== '';
  const { stables, chosen } = stableDestinations(state.installations);
  return (
    <header class="topline">
      <div class="breadcrumb">
        <span>{t.brand}</span>
        <span class="breadcrumb-separator">/</span>
        <strong>{breadcrumbTitle(language, state.route)}</strong>
      </div>
      <div class="top-tools">
        <div class="search-box">
          <input
            type="search"
            value={state.search}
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
              disabled={state.localOperation === 'scan'}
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

function Page({ state, shell }: Props) {
  const page = pageOf(state.route);
  // Keyed by route: a page left behind takes its previews and panels with it.
  if (page === 'library' || page === 'maps' || page === 'skins')
    return <LibraryPage key={page} state={state} shell={shell} skins={page === 'skins'} />;
  if (page === 'lazer')
    return (
      <LazerStatusPage
        language={state.language}
        installations={state.installations}
        notice={state.status}
        onScan={() => void shell.scan()}
        onCancelScan={() => void shell.cancelScan()}
        scanBusy={state.localOperation === 'scan'}
        onAdd={shell.openAdd}
        experimentalOptIn={state.lazerOptIn}
        optInBusy={state.optInBusy}
        onToggleOptIn={(enabled) => void shell.toggleOptIn(enabled)}
        onSelectCollection={shell.selectCollection}
      />
    );
  if (page === 'home')
    return (
      <HomePage
        language={state.language}
        beatmaps={state.library.beatmaps}
        skins={state.library.skins}
        installations={state.installations}
        tasks={state.downloadTasks}
        onNavigate={shell.navigate}
        onScan={() => void shell.scan()}
        onCancelScan={() => void shell.cancelScan()}
        scanBusy={state.localOperation === 'scan'}
        onExplore={shell.explore}
      />
    );
  if (page === 'settings')
    return (
      <SettingsPage
        language={state.language}
        t={dictionary(state.language)}
        theme={state.theme}
        onThemeChange={shell.changeTheme}
        transferLimits={state.transferLimits}
        transferLimitsReady={state.transferLimitsReady}
        onTransferLimitChange={shell.changeTransferLimit}
        onRestored={shell.restored}
        installations={state.installations}
        library={state.library}
        scanBusy={state.localOperation === 'scan'}
        onAdd={shell.openAdd}
        onDetect={() => void shell.detect()}
        onSetDefault={(id) => void shell.setDefault(id)}
        onUnregister={(id) => void shell.unregister(id)}
        error={state.transferLimitsError}
        notice={state.status}
        onNotify={shell.notify}
        confirm={(question) => shell.ask(question, dictionary(state.language).backupRestore)}
      />
    );
  if (page === 'account') return <AccountPage language={state.language} onNotify={shell.notify} />;
  if (page === 'my-shares')
    return (
      <MySharesPage
        language={state.language}
        confirm={(question) => shell.ask(question, SHARES_TEXTS[state.language].revoke)}
        onRevoked={shell.shareCreation.forgetShare}
      />
    );
  if (page === 'catalog')
    return (
      <CatalogPage
        language={state.language}
        installations={state.installations}
        onImported={shell.rescanAfterImport}
        initialQuery={state.catalogInitialQuery}
        onNotify={shell.notify}
        accountId={state.accountId}
        kept={shell.keptCatalog}
      />
    );
  if (page === 'collections')
    return (
      <CollectionsPage
        language={state.language}
        installations={state.installations}
        onImported={shell.rescanAfterImport}
        onBrowse={() => shell.navigate('catalog')}
        accountId={state.accountId}
      />
    );
  if (page === 'shares')
    return (
      <ReceivePage
        language={state.language}
        status={state.status}
        busy={state.shareReceiving}
        installations={state.installations}
        receiving={shell.shareReceiving}
      />
    );
  // What is left are the transfer pages.
  return <TransferPage state={state} shell={shell} route={page} />;
}

export function Frame({ state, shell }: Props) {
  const t = dictionary(state.language);
  const rtl = state.language === 'fa';
  return (
    <div class={state.sidebarCollapsed ? 'app-frame sidebar-collapsed' : 'app-frame'} data-rtl={rtl ? 'true' : 'false'}>
      <Rail state={state} shell={shell} t={t} />
      <main class="main-area">
        <TopLine state={state} shell={shell} t={t} />
        <ActivityStrip state={state} onSetDefault={shell.setDefaultInstallation} />
        {state.transferPanelOpen && (
          <TransferPanel
            state={state}
            onClose={() => shell.setTransferPanel(false)}
            onCancel={shell.cancelPanelDownload}
            onRetryLibrary={shell.reloadLibrary}
          />
        )}
        {state.paletteOpen && (
          <Palette
            language={state.language}
            desktop={state.desktop}
            search={state.search}
            library={state.library}
            onSearch={shell.setSearch}
            onClose={shell.closePalette}
            onGoTo={shell.goToSection}
            onExplore={shell.explore}
          />
        )}
        <Page state={state} shell={shell} />
      </main>
      <ShareDialog language={state.language} creating={state.shareCreating} creation={shell.shareCreation} />
      {state.clientPickerOpen && (
        <ClientPicker
          language={state.language}
          t={t}
          onChoose={(kind) => void shell.chooseClient(kind)}
          onClose={shell.closePicker}
        />
      )}
      <ConfirmHost language={state.language} confirm={shell.questions} />
      <Toasts
        language={state.language}
        notices={state.toasts.notices}
        onDismiss={shell.dismissNotice}
        onExpire={shell.dropOldestNotice}
      />
    </div>
  );
}
