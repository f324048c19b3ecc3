// The shell's notification client, loaded on demand. Inside the shell the standard
// notification object is the shell's own: creating one hands the notice to the desktop.

import { invoke } from './transport';

export async function isPermissionGranted(): Promise<boolean> {
  if (typeof Notification !== 'undefined' && Notification.permission !== 'default') {
    return Notification.permission === 'granted';
  }
  return (await invoke<boolean>('plugin:notification|is_permission_granted')) === true;
}

export async function requestPermission(): Promise<NotificationPermission> {
  return Notification.requestPermission();
}

export function sendNotification(options: { title: string; body: string }): void {
  new Notification(options.title, { body: options.body });
}
