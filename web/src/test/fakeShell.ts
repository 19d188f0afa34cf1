// A fake of the desktop shell's page-side interface for unit tests. Every invoke is checked
// against the command table; a malformed call is recorded and fails the test (see setup.ts).
import type { Answer, Args, ChannelHandle, CommandName, Shell, Subscription } from "../api";
import { checkCall } from "./commandTable";

type Handler<C extends CommandName> = (args: Args<C>) => Answer<C> | Promise<Answer<C>>;

interface Held {
  name: CommandName;
  args: unknown;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

export interface Call {
  name: CommandName;
  args: Record<string, unknown>;
}

export class FakeShell implements Shell {
  readonly calls: Call[] = [];
  readonly violations: string[] = [];
  destroyed = 0;
  private handlers = new Map<string, Handler<CommandName>>();
  private holding = new Set<string>();
  private held: Held[] = [];
  private channels = new Map<number, (message: unknown) => void>();
  private nextChannel = 1;
  private closeListeners = new Set<() => void>();

  readonly window = {
    label: "main",
    onCloseRequested: (listener: () => void) => {
      this.closeListeners.add(listener);
      return () => {
        this.closeListeners.delete(listener);
      };
    },
    destroy: () => {
      this.destroyed += 1;
      return Promise.resolve();
    },
  };

  // Answers every later call of the command with the handler's value (a throw or a rejected
  // promise rejects the call).
  on<C extends CommandName>(name: C, handler: Handler<C> | Answer<C>): this {
    const h = typeof handler === "function" ? (handler as Handler<C>) : () => handler as Answer<C>;
    this.handlers.set(name, h as unknown as Handler<CommandName>);
    return this;
  }

  // Later calls of the command stay pending until release() or fail().
  hold(name: CommandName): this {
    this.holding.add(name);
    return this;
  }

  unhold(name: CommandName): this {
    this.holding.delete(name);
    return this;
  }

  pending(name?: CommandName): Held[] {
    return this.held.filter((h) => name === undefined || h.name === name);
  }

  // Settles the oldest held call of the command.
  release<C extends CommandName>(name: C, value: Answer<C>): void {
    this.take(name).resolve(value);
  }

  fail(name: CommandName, error: unknown): void {
    this.take(name).reject(error);
  }

  private take(name: CommandName): Held {
    const i = this.held.findIndex((h) => h.name === name);
    if (i < 0) throw new Error(`no held call of ${name}`);
    const [h] = this.held.splice(i, 1);
    return h;
  }

  callsOf<C extends CommandName>(name: C): Args<C>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args as Args<C>);
  }

  names(): CommandName[] {
    return this.calls.map((c) => c.name);
  }

  invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const bad = checkCall(name, args);
    if (bad) {
      this.violations.push(bad);
      return Promise.reject(new Error(bad));
    }
    const command = name as CommandName;
    this.calls.push({ name: command, args });
    if (this.holding.has(command)) {
      return new Promise((resolve, reject) => this.held.push({ name: command, args, resolve, reject }));
    }
    const handler = this.handlers.get(command);
    if (!handler) {
      this.violations.push(`no answer for ${command}`);
      return Promise.reject(new Error(`no answer for ${command}`));
    }
    try {
      return Promise.resolve(handler(args as never));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  channel(onMessage: (message: unknown) => void): Subscription {
    const id = this.nextChannel++;
    this.channels.set(id, onMessage);
    return { handle: { __channel: id }, release: () => void this.channels.delete(id) };
  }

  // How many channels the page holds and has not released.
  openChannels(): number {
    return this.channels.size;
  }

  // Delivers a message on the channel passed as `key` in the latest call of the command; a
  // released channel throws, as a message the page could no longer receive.
  send(name: CommandName, key: string, message: unknown): void {
    const call = [...this.calls].reverse().find((c) => c.name === name);
    const handle = call?.args[key] as ChannelHandle | undefined;
    const listener = handle && this.channels.get(handle.__channel);
    if (!listener) throw new Error(`no channel ${key} in a call of ${name}`);
    listener(message);
  }

  requestClose(): number {
    const listeners = [...this.closeListeners];
    listeners.forEach((l) => l());
    return listeners.length;
  }
}

export let fake: FakeShell | undefined;

export function installFakeShell(): FakeShell {
  fake = new FakeShell();
  globalThis.__VELTO_SHELL__ = fake;
  return fake;
}

export function removeFakeShell(): void {
  fake = undefined;
  globalThis.__VELTO_SHELL__ = undefined;
}
