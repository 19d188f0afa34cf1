import { render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Modal } from "./ui";

// A dialog whose view is drawn anew: "step" swaps its buttons for others.
function Steps({ step }: { step: number }) {
  return (
    <Modal title="步骤" onClose={() => {}}>
      {/* Out of the Tab order, like a tab that is not selected: focusing it would select it. */}
      <button type="button" tabIndex={-1}>
        未选的页
      </button>
      {step === 0 && <button type="button">开始</button>}
      {step === 1 && <button type="button">取消</button>}
      {step === 2 && <button type="button">开始</button>}
      <button type="button" disabled={step === 1}>
        其他
      </button>
    </Modal>
  );
}

describe("dialog focus", () => {
  it("goes to a control meanwhile and back to the one that started, drawn anew", async () => {
    const view = render(<Steps step={0} />);
    const start = screen.getByRole("button", { name: "开始" });
    start.focus();
    view.rerender(<Steps step={1} />);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "取消" })));
    view.rerender(<Steps step={2} />);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "开始" })));
    expect(screen.getByRole("button", { name: "开始" })).not.toBe(start);
  });

  it("else goes to the first enabled control in the Tab order", async () => {
    const view = render(<Steps step={0} />);
    screen.getByRole("button", { name: "开始" }).focus();
    view.rerender(<Steps step={3} />);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "其他" })));
  });
});
