// The desktop shell's page-side interface. The shell's page script (bridge/) sets it before the
// page's own scripts run; outside the shell (a plain browser preview) it is absent.

export interface ChannelHandle {
  readonly __channel: number;
}

// A channel's handle, to pass as a command argument, and its release: once released, the page
// forgets the channel and drops what the core still sends on it.
export interface Subscription {
  readonly handle: ChannelHandle;
  release(): void;
}

export interface ShellWindow {
  readonly label: string;
  // While a listener is registered the close button and the quit item only call it; the page
  // then closes the window itself with destroy().
  onCloseRequested(listener: () => void): () => void;
  destroy(): Promise<void>;
}

export interface Shell {
  // Resolves with the command's result or rejects with its message string.
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  // A new channel whose messages reach onMessage in order, until it is released.
  channel(onMessage: (message: unknown) => void): Subscription;
  readonly window: ShellWindow;
}

declare global {
  var __VELTO_SHELL__: Shell | undefined;
}

export const shell = (): Shell | undefined => globalThis.__VELTO_SHELL__;

export const isDesktopShell = (): boolean => shell() !== undefined;
