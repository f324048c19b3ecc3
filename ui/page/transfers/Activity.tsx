// The Transfers trigger of the top line and the activity strip under it.

import type { ShellState } from '../frame/state';
import { shareBusy, stripOffersDestination, stripText, triggerView } from './activity';
import { TRANSFER_TEXTS } from './texts';
import './transfers.css';
import type { InstallationRecord } from '../bridge/records';

// The available stable installations and the one that receives content by default.
export function stableDestinations(installations: readonly InstallationRecord[]) {
  const stables = installations.filter((i) => i.kind === 'stable' && i.available);
  return { stables, chosen: stables.find((i) => i.is_default) ?? stables[0] };
}

export function StableSelect({
  stables,
  chosen,
  label,
  disabled = false,
  onChange,
}: {
  stables: readonly InstallationRecord[];
  chosen: InstallationRecord;
  label: string;
  disabled?: boolean;
  onChange(installationId: number): void;
}) {
  return (
    <select
      aria-label={label}
      disabled={disabled}
      value={String(chosen.id)}
      onChange={(event) => onChange(Number((event.currentTarget as HTMLSelectElement).value))}
    >
      {stables.map((i) => (
        <option key={i.id} value={String(i.id)}>
          {i.name}
        </option>
      ))}
    </select>
  );
}

export function TransfersTrigger({
  state,
  onOpenPanel,
  onNavigate,
}: {
  state: ShellState;
  onOpenPanel(): void;
  onNavigate(route: string): void;
}) {
  const view = triggerView(state);
  return (
    <button
      type="button"
      class="transfer-center-trigger"
      aria-label={view.label}
      aria-controls={state.navigation.transferPanelOpen ? 'transfer-center' : undefined}
      onClick={() =>
        shareBusy(state) || state.transfers.resumingUploads.size > 0 ? onOpenPanel() : onNavigate('transfers')
      }
    >
      <span class="transfer-trigger-icon" aria-hidden="true">
        ⇅
      </span>
      <span class="transfer-trigger-label">{TRANSFER_TEXTS[state.preferences.language].transfers}</span>
      {view.badge !== null && (
        <span class="transfer-trigger-live" aria-hidden="true">
          <span class="transfer-trigger-badge">{view.badge}</span>
          {view.rate && <span class="transfer-trigger-rate tabular">{view.rate}</span>}
        </span>
      )}
    </button>
  );
}

export function ActivityStrip({
  state,
  onSetDefault,
}: {
  state: ShellState;
  onSetDefault(installationId: number): void;
}) {
  const { language } = state.preferences;
  const texts = TRANSFER_TEXTS[language];
  const failing = state.transfers.downloadTasks.some((task) => task.status === 'Failed');
  const working = shareBusy(state) || state.local.localOperation !== null || state.local.libraryLoad === 'loading';
  const indicator = ['activity-indicator', failing && 'has-failure', working && 'is-working'].filter(Boolean).join(' ');
  const { stables, chosen } = stableDestinations(state.local.installations);
  return (
    <div class="activity-status-strip" role="group" aria-label={texts.applicationActivity}>
      <span class={indicator} aria-hidden="true" />
      <span class="activity-text" role={failing ? 'status' : undefined}>
        {stripText(state)}
      </span>
      {chosen && stripOffersDestination(state.navigation.route) && (
        <label class="activity-destination-control">
          <span>{texts.destination}</span>
          <StableSelect
            stables={stables}
            chosen={chosen}
            label={texts.defaultDestination}
            disabled={state.local.localOperation === 'scan'}
            onChange={onSetDefault}
          />
        </label>
      )}
    </div>
  );
}
