// The script the shell injects into its page (see bridge.ts).
import { installBridge, type BridgeWindow } from "./bridge";

installBridge(window as unknown as BridgeWindow);
