import type { DeletePreview } from "../types";
import { Button, Modal } from "../ui";

export function DeleteArticleDialog({
  title,
  preview,
  onDelete,
  onClose,
}: {
  title: string;
  preview: DeletePreview;
  onDelete: (preview: DeletePreview) => void;
  onClose: () => void;
}) {
  const name = title.trim() || "未命名文章";
  return (
    <Modal
      className="delete-dialog"
      onClose={onClose}
      title="删除这篇文章？"
      description={`《${name}》的素材、草稿、反馈和本地音频都会永久删除，已导出的文件不受影响。`}
    >
      <p className="hint">
        {`${preview.audioCount} 段音频 · ${preview.sourceCount} 份素材版本 · ${preview.versionCount} 份历史稿`}
      </p>
      {preview.pendingRecording && <p role="alert">还有一段录音待恢复，删除后无法找回。</p>}
      <div className="form-actions">
        <Button variant="outline" onClick={onClose}>
          取消
        </Button>
        <Button
          variant="destructive"
          onClick={() => {
            onClose();
            onDelete(preview);
          }}
        >
          删除
        </Button>
      </div>
    </Modal>
  );
}
