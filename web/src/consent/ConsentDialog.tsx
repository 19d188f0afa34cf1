// The consent dialog: the receiver and the exact text of a prepared request; nothing is sent
// before "确认发送".
import { ArrowUpRight, ChevronRight } from "lucide-react";
import { useRef } from "react";
import type { ReactNode } from "react";
import { Button, Modal, units } from "../ui";

export interface ConsentDialogProps {
  preview: { model: string; baseUrl: string };
  title: string;
  children?: ReactNode;
  onCancel: () => void;
  onSend: () => void;
  disabled?: boolean;
}

export function ConsentDialog({ preview, title, children, onCancel, onSend, disabled = false }: ConsentDialogProps) {
  const cancel = useRef<HTMLButtonElement>(null);
  return (
    <Modal
      onClose={onCancel}
      title={title}
      description="以下文字将发送至外部模型，录音保留在本机。"
      className="consent"
      onOpenAutoFocus={(event) => {
        event.preventDefault();
        cancel.current?.focus();
      }}
    >
      <div className="destination">
        <strong>{preview.model}</strong>
        <div className="address">{preview.baseUrl}</div>
      </div>
      <div className="materials">{children}</div>
      <div className="form-actions">
        <Button ref={cancel} variant="outline" onClick={onCancel}>
          取消
        </Button>
        <Button onClick={onSend} disabled={disabled}>
          确认发送
          <ArrowUpRight aria-hidden="true" />
        </Button>
      </div>
    </Modal>
  );
}

export function MaterialSection({ title, text }: { title: string; text: string }) {
  return (
    <details className="material">
      <summary>
        <ChevronRight className="chevron" aria-hidden="true" />
        <span className="material-title">{title}</span>
        <span className="length">{units(text)} 字符</span>
      </summary>
      <div className="preserve section-text">{text}</div>
    </details>
  );
}
