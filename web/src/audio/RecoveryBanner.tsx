import { RotateCcw, Trash2 } from "lucide-react";
import type { ReactNode } from "react";
import { Button, Modal } from "../ui";

export interface RecoveryBannerProps {
  // True once "恢复录音" has listed the pieces of the pending folder.
  recovered: boolean;
  disabled: boolean;
  onRecover: () => void;
  onKeep: () => void;
  onDiscard: () => void;
  // The recovered pieces, to play before keeping them.
  children?: ReactNode;
}

export function RecoveryBanner({ recovered, disabled, onRecover, onKeep, onDiscard, children }: RecoveryBannerProps) {
  return (
    <div className="recovery">
      <div className="recovery-row">
        {/* A paragraph, so assistive technology reads the label as text. */}
        <p className="recovery-label">上次录音中断</p>
        <span className="recovery-actions">
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label="放弃恢复"
            title="放弃恢复"
            disabled={disabled}
            onClick={onDiscard}
          >
            <Trash2 aria-hidden="true" />
          </Button>
          {recovered ? (
            <Button size="sm" disabled={disabled} onClick={onKeep}>
              保留录音
            </Button>
          ) : (
            <Button variant="outline" size="sm" disabled={disabled} onClick={onRecover}>
              <RotateCcw aria-hidden="true" />
              恢复录音
            </Button>
          )}
        </span>
      </div>
      {children}
    </div>
  );
}

export function DiscardRecordingDialog({ onConfirm, onClose }: { onConfirm: () => void; onClose: () => void }) {
  return (
    <Modal title="放弃恢复录音？" description="这次中断的录音将从本机永久删除，其他录音保持不变。" onClose={onClose}>
      <div className="form-actions">
        <Button variant="outline" onClick={onClose}>
          取消
        </Button>
        <Button variant="destructive" onClick={onConfirm}>
          删除这段录音
        </Button>
      </div>
    </Modal>
  );
}
