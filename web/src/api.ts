// The desktop shell's page-side interface, set before the page's own scripts run. Outside the
// shell (a plain browser preview) it is absent.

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

const PREVIEW_ONLY = "网页仅供预览，请在 Velto 桌面应用中配置。";

export function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const current = shell();
  if (!current) return Promise.reject(PREVIEW_ONLY);
  return current.invoke(name, args) as Promise<T>;
}

export function listen<T>(onMessage: (message: T) => void): ChannelHandle {
  const current = shell();
  if (!current) throw new Error("no desktop shell");
  return current.channel((message) => onMessage(message as T));
}

// A failure that is a string is shown as it is; anything else gets the generic text.
export function errorText(error: unknown): string {
  return typeof error === "string" ? error : "操作未完成，请稍后重试。";
}
