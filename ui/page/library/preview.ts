// Audio previews of beatmap sets. Each card holds its own player, but only one card plays at a
// time: starting a preview stops the one playing elsewhere, and leaving the page stops it too.

import { convertFileSrc } from '../bridge/native';

interface Playing {
  audio: HTMLAudioElement;
  stopped: () => void;
}

let playing: Playing | null = null;

// Stops whatever preview plays, on any card.
export function stopPreview(): void {
  const current = playing;
  playing = null;
  if (!current) return;
  silence(current.audio);
  current.stopped();
}

// A player lives in the document only while it is the card's current one.
function silence(audio: HTMLAudioElement): void {
  audio.pause();
  audio.remove();
}

// A stable set plays from its .osu file, a lazer set from its set identifier.
export function previewTarget(first: { source: string; folder_name: string; osu_file_path: string }) {
  return { source: first.source, folderOrPath: first.source === 'lazer' ? first.folder_name : first.osu_file_path };
}

// The loopback address plays as it comes; anything else is a local file for the asset scheme.
export const playableAddress = (answer: string): string =>
  /^https?:\/\//.test(answer) ? answer : convertFileSrc(answer);

export interface CardPlayer {
  // Starts the set's preview, or stops it when the card is playing.
  toggle(target: { source: string; folderOrPath: string }): Promise<void>;
  dispose(): void;
}

// Asks the native side for an address the page may play; absent outside the desktop shell.
export type AudioResolver = (source: string, folderOrPath: string) => Promise<string>;

export function createCardPlayer(onPlaying: (playing: boolean) => void, resolveAudio?: AudioResolver): CardPlayer {
  let audio: HTMLAudioElement | null = null;
  let isPlaying = false;
  let request = 0;
  let disposed = false;

  const set = (value: boolean) => {
    isPlaying = value;
    if (!disposed) onPlaying(value);
  };

  const release = () => {
    if (playing && playing.audio === audio) playing = null;
  };

  const drop = () => {
    request += 1;
    if (audio) silence(audio);
    release();
    audio = null;
  };

  return {
    async toggle(target) {
      if (isPlaying && audio) {
        silence(audio);
        release();
        set(false);
        return;
      }
      if (!resolveAudio) return;
      request += 1;
      const mine = request;
      try {
        const answer = await resolveAudio(target.source, target.folderOrPath);
        // A later press or the card leaving the page has overtaken this one.
        if (mine !== request || disposed) return;
        if (typeof answer !== 'string' || answer === '') return;
        if (audio) {
          silence(audio);
          release();
        }
        const player = new Audio(playableAddress(answer));
        player.loop = false;
        player.controls = false;
        player.className = 'map-preview-audio';
        document.body.appendChild(player);
        audio = player;
        const ended = () => {
          if (audio !== player) return;
          player.remove();
          release();
          set(false);
        };
        player.addEventListener('ended', ended);
        player.addEventListener('error', ended);
        // The card plays once the element says so, not when playback was merely asked for.
        player.addEventListener('playing', () => {
          if (audio === player && playing?.audio === player) set(true);
        });
        stopPreview();
        playing = { audio: player, stopped: () => audio === player && set(false) };
        await player.play();
      } catch {
        if (mine === request) {
          release();
          set(false);
        }
      }
    },
    dispose() {
      drop();
      disposed = true;
    },
  };
}
