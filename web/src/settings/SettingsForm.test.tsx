import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import type { Settings } from "../types";
import { SettingsDialog } from "./SettingsDialog";
import { SettingsForm } from "./SettingsForm";

const A: Settings = { baseUrl: "https://a.example/v1", model: "m1", hasKey: true };

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;

async function fill(values: { address?: string; model?: string; key?: string }) {
  const user = userEvent.setup();
  const pairs: [string, string | undefined][] = [["服务地址", values.address], ["模型名称", values.model], ["API Key", values.key]];
  for (const [label, value] of pairs) {
    if (value === undefined) continue;
    await user.clear(field(label));
    if (value !== "") await user.type(field(label), value);
  }
  return user;
}

describe("settings form", () => {
  it("requires the key and enables the buttons as the stored settings and the typing decide", async () => {
    const cases: {
      stored: Settings | null;
      typed: { address?: string; model?: string; key?: string };
      keyRequired: boolean;
      submit: string;
      submitEnabled: boolean;
      test: boolean | null;
    }[] = [
      { stored: null, typed: {}, keyRequired: true, submit: "开始写作", submitEnabled: true, test: null },
      { stored: A, typed: {}, keyRequired: false, submit: "保存修改", submitEnabled: false, test: true },
      // A url field drops surrounding white space itself: the same address.
      { stored: A, typed: { address: ` ${A.baseUrl} ` }, keyRequired: false, submit: "保存修改", submitEnabled: false, test: true },
      { stored: A, typed: { address: "https://b.example/v1" }, keyRequired: true, submit: "保存修改", submitEnabled: true, test: false },
      { stored: A, typed: { model: "m2" }, keyRequired: false, submit: "保存修改", submitEnabled: true, test: false },
      { stored: A, typed: { key: "k" }, keyRequired: false, submit: "保存修改", submitEnabled: true, test: false },
      { stored: { ...A, hasKey: false }, typed: {}, keyRequired: true, submit: "保存修改", submitEnabled: false, test: true },
    ];
    for (const c of cases) {
      installFakeShell();
      const { unmount } = render(<SettingsForm settings={c.stored} onSaved={() => {}} />);
      await fill(c.typed);
      const label = JSON.stringify(c);
      expect(field("API Key").required, label).toBe(c.keyRequired);
      expect(field("API Key").placeholder, label).toBe(c.keyRequired ? "输入 API Key" : "已保存，留空可继续使用");
      expect(button(c.submit).disabled, label).toBe(!c.submitEnabled);
      const test = screen.queryByRole("button", { name: "测试连接" }) as HTMLButtonElement | null;
      expect(test === null ? null : !test.disabled, label).toBe(c.test);
      expect(screen.queryByText("测试会向已保存的服务发送一句问候，可能产生少量费用。") !== null, label).toBe(c.stored !== null);
      expect(screen.queryByText("密钥保存在系统凭据库，录音仅在本机处理。") !== null, label).toBe(c.stored === null);
      unmount();
    }
  });

  it("saves what was typed, then reads the settings back and hands them over", async () => {
    const fake = installFakeShell().hold("save_settings").on("read_settings", A);
    const onSaved = vi.fn();
    render(<SettingsForm settings={null} onSaved={onSaved} />);
    const user = await fill({ address: A.baseUrl, model: " m1 ", key: " sk-1 " });
    await user.click(button(/开始写作/));

    expect(fake.callsOf("save_settings")).toEqual([{ baseUrl: A.baseUrl, model: " m1 ", apiKey: " sk-1 " }]);
    for (const label of ["服务地址", "模型名称", "API Key"]) expect(field(label).disabled).toBe(true);
    expect(button(/开始写作/).disabled).toBe(true);

    await act(async () => fake.release("save_settings", null));
    expect(fake.names()).toEqual(["save_settings", "read_settings"]);
    expect(onSaved).toHaveBeenCalledWith(A);
    // The key is stored now: the field is empty and may stay so.
    expect(field("API Key").value).toBe("");
    expect(field("API Key").placeholder).toBe("已保存，留空可继续使用");
    expect(field("API Key").disabled).toBe(false);
  });

  it("stays on the form when the settings cannot be read back or the save fails", async () => {
    const cases: [(fake: ReturnType<typeof installFakeShell>) => void, string][] = [
      [(fake) => fake.on("save_settings", null).on("read_settings", null), "无法读取配置，请重新保存。"],
      [(fake) => fake.on("save_settings", () => Promise.reject("服务地址必须以 https:// 开头。")), "服务地址必须以 https:// 开头。"],
      [(fake) => fake.on("save_settings", () => Promise.reject(new Error("x"))), "操作未完成，请稍后重试。"],
    ];
    for (const [answer, text] of cases) {
      const fake = installFakeShell();
      answer(fake);
      const onSaved = vi.fn();
      const { unmount } = render(<SettingsForm settings={null} onSaved={onSaved} />);
      const user = await fill({ address: A.baseUrl, model: "m1", key: "sk-1" });
      await user.click(button(/开始写作/));
      expect(await screen.findByRole("alert")).toHaveProperty("textContent", text);
      expect(onSaved).not.toHaveBeenCalled();
      // Nothing typed is lost and the form can be sent again.
      expect([field("服务地址").value, field("模型名称").value, field("API Key").value]).toEqual([A.baseUrl, "m1", "sk-1"]);
      expect(button(/开始写作/).disabled).toBe(false);
      unmount();
    }
  });

  it("sends one save for a double submit", async () => {
    const fake = installFakeShell().hold("save_settings").on("read_settings", A);
    const { container } = render(<SettingsForm settings={A} onSaved={() => {}} />);
    await fill({ model: "m2" });
    const form = container.querySelector("form")!;
    fireEvent.submit(form);
    fireEvent.submit(form);
    expect(fake.callsOf("save_settings")).toHaveLength(1);
    await act(async () => fake.release("save_settings", null));
    expect(fake.callsOf("read_settings")).toHaveLength(1);
  });

  it("tests the stored connection; any input clears the error and the success mark", async () => {
    const fake = installFakeShell().hold("test_connection");
    render(<SettingsForm settings={A} onSaved={() => {}} />);
    const user = userEvent.setup();
    await user.click(button("测试连接"));
    expect(button("测试连接").disabled).toBe(true);
    expect(field("模型名称").disabled).toBe(true);
    await act(async () => fake.fail("test_connection", "服务拒绝了密钥。"));
    expect(screen.getByRole("alert").textContent).toBe("服务拒绝了密钥。");

    await user.type(field("模型名称"), "x");
    expect(screen.queryByRole("alert")).toBeNull();
    await user.type(field("模型名称"), "{Backspace}");

    await user.click(button("测试连接"));
    await act(async () => fake.release("test_connection", null));
    expect(button("连接成功").disabled).toBe(false);
    await user.type(field("API Key"), "k");
    expect(screen.queryByRole("button", { name: "连接成功" })).toBeNull();
    expect(button("测试连接").disabled).toBe(true);
    expect(fake.callsOf("test_connection")).toHaveLength(2);
  });

  it("shows and hides the key", async () => {
    installFakeShell();
    render(<SettingsForm settings={null} onSaved={() => {}} />);
    const user = userEvent.setup();
    expect(field("API Key").type).toBe("password");
    await user.click(button("显示密钥"));
    expect(field("API Key").type).toBe("text");
    await user.click(button("隐藏密钥"));
    expect(field("API Key").type).toBe("password");
  });
});

describe("settings dialog", () => {
  it("cannot be closed while a save runs, and closes with the new settings after it", async () => {
    const fake = installFakeShell().hold("save_settings").on("read_settings", { ...A, model: "m2" });
    const onSaved = vi.fn();
    const onClose = vi.fn();
    render(<SettingsDialog settings={A} onSaved={onSaved} onClose={onClose} />);
    expect(screen.getByRole("dialog", { name: "写作模型" })).toBeTruthy();
    const user = await fill({ model: "m2" });
    await user.click(button("保存修改"));

    await user.keyboard("{Escape}");
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.queryByRole("button", { name: "关闭" })).toBeNull();

    await act(async () => fake.release("save_settings", null));
    expect(onSaved).toHaveBeenCalledWith({ ...A, model: "m2" });
    expect(onClose).toHaveBeenCalled();
  });

  it("cannot be closed while a connection test runs; closes on Escape otherwise", async () => {
    const fake = installFakeShell().hold("test_connection");
    const onClose = vi.fn();
    render(<SettingsDialog settings={A} onSaved={() => {}} onClose={onClose} />);
    const user = userEvent.setup();
    await user.click(button("测试连接"));
    await user.keyboard("{Escape}");
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => fake.release("test_connection", null));
    expect(button("关闭")).toBeTruthy();
    await user.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
