// The model-settings form of the first-run screen and the settings dialog.
import { ArrowRight, Check, Eye, EyeOff, LockKeyhole, PlugZap } from "lucide-react";
import { useRef, useState } from "react";
import type { FormEvent } from "react";
import { articleApi, errorText } from "../api";
import type { Settings } from "../types";
import { Button, Input, Spinner } from "../ui";

export const UNREADABLE = "无法读取配置，请重新保存。";

type Running = "" | "saving" | "testing";

export interface SettingsFormProps {
  settings: Settings | null;
  onSaved: (settings: Settings) => void;
  // True from the start of a save or a connection test until it settles.
  onRunningChange?: (running: boolean) => void;
}

export function SettingsForm({ settings, onSaved, onRunningChange }: SettingsFormProps) {
  // What the core holds as far as this form knows: the caller's settings, then what it saved.
  const [stored, setStored] = useState(settings);
  const [address, setAddress] = useState(settings?.baseUrl ?? "");
  const [model, setModel] = useState(settings?.model ?? "");
  const [key, setKey] = useState("");
  const [shown, setShown] = useState(false);
  const [error, setError] = useState("");
  const [running, setRunningState] = useState<Running>("");
  const [tested, setTested] = useState(false);
  // Set synchronously, so a second submit before the next render is ignored.
  const runningRef = useRef<Running>("");

  // Reported at once, so that the dialog refuses to close from the same event on.
  const setRunning = (next: Running) => {
    runningRef.current = next;
    setRunningState(next);
    onRunningChange?.(next !== "");
  };

  const keyRequired = !stored?.hasKey || address.trim() !== stored.baseUrl;
  const changed = stored !== null && (address !== stored.baseUrl || model !== stored.model || key !== "");
  const busy = running !== "";

  const edit = (set: (value: string) => void, value: string) => {
    set(value);
    setError("");
    setTested(false);
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (runningRef.current) return;
    setRunning("saving");
    setError("");
    try {
      await articleApi.saveSettings(address, model, key);
      const next = await articleApi.settings();
      if (next === null) throw UNREADABLE;
      setKey("");
      setStored(next);
      onSaved(next);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setRunning("");
    }
  };

  const test = async () => {
    if (runningRef.current) return;
    setError("");
    setTested(false);
    setRunning("testing");
    try {
      await articleApi.testConnection();
      setTested(true);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setRunning("");
    }
  };

  return (
    <form className="settings-form" onSubmit={submit}>
      <div className="fields">
        <div>
          <label htmlFor="endpoint">服务地址</label>
          <Input
            id="endpoint"
            type="url"
            autoComplete="off"
            spellCheck={false}
            required
            placeholder="https://api.openai.com/v1"
            value={address}
            disabled={busy}
            onChange={(e) => edit(setAddress, e.target.value)}
          />
        </div>
        <div>
          <label htmlFor="model">模型名称</label>
          <Input
            id="model"
            autoComplete="off"
            spellCheck={false}
            required
            placeholder="例如 gpt-4.1"
            value={model}
            disabled={busy}
            onChange={(e) => edit(setModel, e.target.value)}
          />
        </div>
        <div>
          <label htmlFor="key">API Key</label>
          <div className="key-input">
            <Input
              id="key"
              type={shown ? "text" : "password"}
              autoComplete="off"
              spellCheck={false}
              required={keyRequired}
              placeholder={keyRequired ? "输入 API Key" : "已保存，留空可继续使用"}
              value={key}
              disabled={busy}
              onChange={(e) => edit(setKey, e.target.value)}
            />
            <Button
              variant="ghost"
              size="icon"
              aria-label={shown ? "隐藏密钥" : "显示密钥"}
              disabled={busy}
              onClick={() => setShown((s) => !s)}
            >
              {shown ? <EyeOff aria-hidden="true" /> : <Eye aria-hidden="true" />}
            </Button>
          </div>
        </div>
      </div>
      {error && <p role="alert">{error}</p>}
      {stored && <p className="hint">测试会向已保存的服务发送一句问候，可能产生少量费用。</p>}
      <div className="form-actions">
        {stored && (
          <Button variant="outline" size="lg" disabled={busy || changed} onClick={test}>
            {running === "testing" ? <Spinner /> : tested ? <Check aria-hidden="true" /> : <PlugZap aria-hidden="true" />}
            {tested ? "连接成功" : "测试连接"}
          </Button>
        )}
        <Button type="submit" size="lg" disabled={busy || (stored !== null && !changed)}>
          {running === "saving" && <Spinner />}
          {stored ? "保存修改" : "开始写作"}
          {!stored && <ArrowRight aria-hidden="true" />}
        </Button>
      </div>
      {!stored && (
        <p className="safety">
          <LockKeyhole size={14} aria-hidden="true" />
          密钥保存在系统凭据库，录音仅在本机处理。
        </p>
      )}
    </form>
  );
}
