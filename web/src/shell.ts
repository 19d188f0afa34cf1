// The desktop shell's page-side interface. The shell sets it before the page's own scripts run
// (see bridge/); outside the shell (a plain browser preview) it is absent.

export interface ChannelHandle {
  readonly __channel: number;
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
  // A handle to pass as a command argument; its messages reach onMessage in order.
  channel(onMessage: (message: unknown) => void): ChannelHandle;
  readonly window: ShellWindow;
}

declare global {
  // eslint-disable-next-line no-var
  var __VELTO_SHELL__: Shell | undefined;
}

export const shell = (): Shell | undefined => globalThis.__VELTO_SHELL__;

export const isDesktopShell = (): boolean => shell() !== undefined;
