import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { AppRoot } from "./App";
import { installFakeShell } from "./test/fakeShell";
import type { Settings } from "./types";

// The workspace is another view's business: here only what the root hands it matters.
const workspace = vi.hoisted(() => ({ props: [] as { settings: Settings; firstRun: boolean }[] }));
vi.mock("./workspace/Workspace", () => ({
  WorkspaceView: (props: { settings: Settings; firstRun: boolean }) => {
    workspace.props.push(props);
    return <p>workspace {props.settings.model} {String(props.firstRun)}</p>;
  },
}));

const A: Settings = { baseUrl: "https://a.example/v1", model: "m1", hasKey: true };

describe("application root", () => {
  it("shows nothing while the settings are read, and only the alert when that fails", async () => {
    const fake = installFakeShell().hold("read_settings");
    const { container } = render(<AppRoot />);
    expect(container.innerHTML).toBe("");
    await act(async () => fake.fail("read_settings", "数据库不可用，请重启应用。"));
    expect(container.innerHTML).toBe('<div class="center"><p role="alert">数据库不可用，请重启应用。</p></div>');
  });

  it("opens the workspace directly when settings are stored", async () => {
    const fake = installFakeShell().on("read_settings", A);
    render(<AppRoot />);
    expect(await screen.findByText("workspace m1 false")).toBeTruthy();
    expect(screen.queryByText("连接写作模型")).toBeNull();
    expect(fake.names()).toEqual(["read_settings"]);
  });

  it("goes from the first-run screen to the workspace with the first-run mark", async () => {
    workspace.props.length = 0;
    const fake = installFakeShell().on("read_settings", null).on("save_settings", null);
    render(<AppRoot />);
    expect(await screen.findByRole("heading", { name: "连接写作模型" })).toBeTruthy();
    expect(screen.getByText("Velto")).toBeTruthy();
    fake.on("read_settings", A);
    const user = userEvent.setup();
    await user.type(screen.getByLabelText("服务地址"), A.baseUrl);
    await user.type(screen.getByLabelText("模型名称"), "m1");
    await user.type(screen.getByLabelText("API Key"), "sk-1");
    await user.keyboard("{Enter}");
    expect(await screen.findByText("workspace m1 true")).toBeTruthy();
    expect(workspace.props.at(-1)).toEqual(expect.objectContaining({ settings: A, firstRun: true }));
    expect(fake.names()).toEqual(["read_settings", "save_settings", "read_settings"]);
  });

  it("outside the desktop shell shows the first-run screen and refuses to save", async () => {
    render(<AppRoot />);
    expect(await screen.findByRole("heading", { name: "连接写作模型" })).toBeTruthy();
    const user = userEvent.setup();
    await user.type(screen.getByLabelText("服务地址"), A.baseUrl);
    await user.type(screen.getByLabelText("模型名称"), "m1");
    await user.type(screen.getByLabelText("API Key"), "sk-1");
    await user.click(screen.getByRole("button", { name: /开始写作/ }));
    expect((await screen.findByRole("alert")).textContent).toBe("网页仅供预览，请在 Velto 桌面应用中配置。");
  });
});
