// The model settings, opened from the workspace. While a save or a connection test runs the
// dialog stays open: a save that completed after closing would never reach the workspace.
import { useState } from "react";
import type { Settings } from "../types";
import { Modal } from "../ui";
import { SettingsForm } from "./SettingsForm";

export function SettingsDialog({
  settings,
  onSaved,
  onClose,
}: {
  settings: Settings;
  onSaved: (settings: Settings) => void;
  onClose: () => void;
}) {
  const [running, setRunning] = useState(false);
  return (
    <Modal
      className="settings-dialog"
      title="写作模型"
      description="改编、修改和提取风格时使用同一个模型。"
      dismissible={!running}
      onClose={onClose}
    >
      <SettingsForm
        settings={settings}
        onRunningChange={setRunning}
        onSaved={(next) => {
          onSaved(next);
          onClose();
        }}
      />
    </Modal>
  );
}
