// One download row as a card, drawn on the Downloads page and in the transfer panel. The two
// places tell the same row apart a little differently: the panel shows the measured rate only
// while bytes move, waits for a total before drawing a bar, and names the row on its cancel
// button.

import { fill } from '../i18n/locale';
import { Ltr, Own } from '../i18n/Ltr';
import type { DownloadTask } from '../bridge/records';
import type { Language } from '../storage';
import { formatEta, formatSize, formatSpeed } from '../parts/format';
import { stateClass, stateModifier, statusLabel } from './labels';
import { CANCELLABLE_DOWNLOAD, byteCounts, percentOf, shownFailure } from '../parts/transferRows';
import { TRANSFER_TEXTS, type TransferTexts } from './texts';
import type { TransferRate } from '../frame/state';

export type CardPlace = 'page' | 'panel';

export function Bar({ percent, label }: { percent: number; label: string }) {
  return (
    <div
      class="queue-progress"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(percent)}
    >
      <span style={{ width: `${percent}%` }} />
    </div>
  );
}

// A title from data: its own direction, one line, the whole of it in the tooltip. The box takes
// the title's direction too, so a Latin title on a Persian page is cut at its end, not its start.
export function ItemTitle({ text }: { text: string }) {
  return (
    <strong class="one-line" dir="auto" title={text}>
      <Own>{text}</Own>
    </strong>
  );
}

export const Track = ({ label }: { label?: string }) => (
  <div class="indeterminate-track" role="progressbar" aria-label={label} />
);

interface Place {
  card: string;
  marks: Record<string, string>;
  noDestination: keyof TransferTexts;
  // The Downloads page does not know "Paused" and shows it as received.
  knowsPaused: boolean;
  namesCancel: boolean;
}

const PLACES: Record<CardPlace, Place> = {
  page: {
    card: 'activity-card queue-card',
    marks: { Completed: '✓', Failed: '!', Canceled: '×' },
    noDestination: 'destinationUnavailable',
    knowsPaused: false,
    namesCancel: false,
  },
  panel: {
    card: 'activity-card queue-card transfer-work-item',
    marks: { Completed: '✓', Failed: '!', Paused: 'Ⅱ' },
    noDestination: 'destinationNotSaved',
    knowsPaused: true,
    namesCancel: true,
  },
};

const BAR_STATUSES = new Set(['Downloading', 'Paused', 'Completed', 'Verifying']);

interface ProgressProps {
  task: DownloadTask;
  rate?: TransferRate;
  texts: TransferTexts;
  title: string;
}

function PageProgress({ task, rate, texts, title }: ProgressProps) {
  const { total, done } = byteCounts(task);
  const percent = percentOf(done, total);
  return (
    <>
      {total > 0 && (
        <>
          <Bar percent={percent} label={fill(texts.progress, { title })} />
          <p class="queue-progress-figures tabular">
            <Ltr>{`${formatSize(done)} / ${formatSize(total)} · ${percent}%`}</Ltr>
          </p>
        </>
      )}
      {rate && (
        <p class="tabular">
          <Ltr>{`${formatSpeed(rate.bytesPerSecond)} · ${formatEta(rate.etaSeconds)}`}</Ltr>
        </p>
      )}
    </>
  );
}

function PanelProgress({ task, rate, texts, title }: ProgressProps) {
  const { total, done } = byteCounts(task);
  const percent = percentOf(done, total);
  if (total > 0 && BAR_STATUSES.has(task.status)) {
    return (
      <>
        <Bar percent={percent} label={fill(texts.progress, { title })} />
        <p class="queue-progress-figures tabular">
          <Ltr>
            {formatSize(done)} / {formatSize(total)} {percent}%
          </Ltr>
        </p>
        {rate && (task.status === 'Downloading' || task.status === 'Verifying') && (
          <p class="tabular">
            {texts.measured}: <Ltr>{formatSpeed(rate.bytesPerSecond)}</Ltr> · {texts.eta}:{' '}
            <Ltr>{formatEta(rate.etaSeconds)}</Ltr>
          </p>
        )}
      </>
    );
  }
  if (task.status === 'Queued') return <p>{texts.waitingForActive}</p>;
  if (total > 0) {
    return (
      <p class="tabular">
        <Ltr>
          {formatSize(done)} / {formatSize(total)}
        </Ltr>
      </p>
    );
  }
  return <p>{texts.totalSizeUnknown}</p>;
}

interface Props {
  place: CardPlace;
  task: DownloadTask;
  rate?: TransferRate;
  language: Language;
  onCancel(taskId: number): void;
}

export function TaskCard({ place, task, rate, language, onCancel }: Props) {
  const texts = TRANSFER_TEXTS[language];
  const failure = shownFailure(task, language);
  const shape = PLACES[place];
  const title = task.title || texts.download;
  const Progress = place === 'page' ? PageProgress : PanelProgress;
  return (
    <article class={`${shape.card} ${stateModifier(task.status)}`} data-task-id={task.id}>
      <span class="queue-state-mark" aria-hidden="true">
        {shape.marks[task.status] ?? '↓'}
      </span>
      <div class="transfer-work-text">
        <ItemTitle text={title} />
        <p>{task.destination_path ? <Ltr>{task.destination_path}</Ltr> : texts[shape.noDestination]}</p>
        {failure && <p class="queue-failure">{failure}</p>}
        <Progress task={task} rate={rate} texts={texts} title={title} />
      </div>
      <span class={stateClass(task.status)}>{statusLabel(language, task.status, shape.knowsPaused)}</span>
      {CANCELLABLE_DOWNLOAD.has(task.status) && (
        <button
          type="button"
          class="queue-cancel"
          aria-label={shape.namesCancel ? `${texts.cancelDownload}: ${title}` : undefined}
          onClick={() => onCancel(task.id)}
        >
          {texts.cancel}
        </button>
      )}
    </article>
  );
}
