// The offline speech model: its state, and installing, cancelling or removing it.
import { AudioLines, CircleCheck, Download } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText, voiceApi } from "../api";
import type { ModelStatus } from "../types";
import { Button, Modal } from "../ui";

export const formatMegabytes = (bytes: number) => `${Math.ceil(bytes / 1_000_000)} MB`;

// An install counts its bytes; a removal has none to show.
type Work = { kind: "install"; bytes: number } | { kind: "remove" };

export function ModelDialog({ onClose, onWorkingChange }: { onClose: () => void; onWorkingChange?: (working: boolean) => void }) {
  const [status, setStatus] = useState<ModelStatus | null>(null);
  const [work, setWork] = useState<Work | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState("");
  const [cancelling, setCancelling] = useState(false);
  // Set synchronously, so a double click starts one task.
  const running = useRef(false);

  useEffect(() => {
    voiceApi.status().then(setStatus, (e: unknown) => setError(errorText(e)));
  }, []);

  const run = async (kind: Work["kind"]) => {
    if (!status || running.current) return;
    running.current = true;
    setWork(kind === "install" ? { kind, bytes: 0 } : { kind });
    setError("");
    onWorkingChange?.(true);
    try {
      const next =
        kind === "remove"
          ? await voiceApi.uninstall(status.version)
          : await voiceApi.install(status.version, (bytes) => setWork((w) => (w?.kind === "install" ? { kind, bytes } : w)));
      setStatus(next);
      setConfirming(false);
    } catch (e) {
      setError(errorText(e));
    } finally {
      running.current = false;
      setWork(null);
      setCancelling(false);
      onWorkingChange?.(false);
    }
  };

  const cancel = () => {
    setCancelling(true);
    voiceApi.cancel().catch((e: unknown) => {
      setCancelling(false);
      setError(errorText(e));
    });
  };

  const working = work !== null;
  // Each button its own element (a key apiece): one reused for another action would keep the
  // focus there, where the focus keeper of the dialog cannot tell the action has changed.
  let buttons;
  if (work) {
    buttons = (
      <Button key="cancel" variant="outline" disabled={work.kind === "remove" || cancelling} onClick={cancel}>
        {work.kind === "remove" ? "正在移除" : cancelling ? "正在取消" : "取消下载"}
      </Button>
    );
  } else if (confirming) {
    buttons = (
      <>
        <Button key="keep" variant="outline" onClick={() => setConfirming(false)}>
          取消
        </Button>
        <Button key="remove" variant="destructive" onClick={() => void run("remove")}>
          确认移除
        </Button>
      </>
    );
  } else if (status?.installed) {
    buttons = (
      <>
        <Button key="confirm" variant="ghost" onClick={() => setConfirming(true)}>
          移除模型
        </Button>
        <Button key="done" onClick={onClose}>
          完成
        </Button>
      </>
    );
  } else {
    buttons = (
      <>
        <Button key="skip" variant="outline" onClick={onClose}>
          暂不下载
        </Button>
        <Button key="install" disabled={!status} onClick={() => void run("install")}>
          <Download aria-hidden="true" />
          下载模型
        </Button>
      </>
    );
  }

  return (
    <Modal
      onClose={onClose}
      title="本地语音模型"
      description="在本机将录音转成文字。也可以跳过下载，直接粘贴文本。"
      dismissible={!working}
      className="model-dialog"
    >
      {error && <p role="alert">{error}</p>}
      {status && (
        <div className="model-card">
          <AudioLines aria-hidden="true" />
          <div className="model-text">
            <strong>X-ASR · 中英文</strong>
            <div className="hint">
              {status.installed
                ? `已安装 · ${formatMegabytes(status.installedBytes)}`
                : `下载 ${formatMegabytes(status.downloadBytes)} · 安装需 ${formatMegabytes(status.requiredBytes)} 可用空间`}
            </div>
          </div>
          {status.installed && <CircleCheck className="model-installed" aria-hidden="true" />}
        </div>
      )}
      {status && work?.kind === "install" && (
        <div className="model-progress">
          <progress aria-label="下载语音模型" max={status.downloadBytes} value={work.bytes} />
          <div className="hint" role="status">
            {work.bytes < status.downloadBytes
              ? `正在下载 ${Math.floor((work.bytes * 100) / status.downloadBytes)}%`
              : "正在校验并试转录…"}
          </div>
        </div>
      )}
      {confirming && !working && <p className="hint">移除后需要重新下载才能转录，已保存的文章和音频不受影响。</p>}
      <div className="form-actions">{buttons}</div>
    </Modal>
  );
}
