// The component kinds every view is built from. Each exposes its kind through data-slot and
// its variant and size through data-variant and data-size, which the style sheet uses as hooks.
import * as DialogPrimitive from "@radix-ui/react-dialog";
import * as TabsPrimitive from "@radix-ui/react-tabs";
import { LoaderCircle, X } from "lucide-react";
import { forwardRef, useEffect, useState } from "react";
import type { ButtonHTMLAttributes, ComponentPropsWithoutRef, InputHTMLAttributes, ReactNode, TextareaHTMLAttributes } from "react";

export type ButtonVariant = "default" | "destructive" | "outline" | "secondary" | "ghost" | "link";
export type ButtonSize = "default" | "xs" | "sm" | "lg" | "icon" | "icon-xs" | "icon-sm" | "icon-lg";

const join = (...names: (string | false | undefined)[]) => names.filter(Boolean).join(" ") || undefined;

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "default", size = "default", type = "button", className, ...props },
  ref,
) {
  return <button ref={ref} type={type} data-slot="button" data-variant={variant} data-size={size} className={className} {...props} />;
});

export const Input = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function Input(props, ref) {
  return <input ref={ref} data-slot="input" {...props} />;
});

export const Textarea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement>>(function Textarea(props, ref) {
  return <textarea ref={ref} data-slot="textarea" {...props} />;
});

export function Spinner({ size }: { size?: number }) {
  return <LoaderCircle className="spin" size={size} aria-hidden="true" />;
}

export interface ModalProps {
  open?: boolean;
  // Called when the author asks to close (Escape, outside click, the close button).
  onClose: () => void;
  title: ReactNode;
  // Omitted only where a dialog has no description.
  description?: ReactNode;
  // While false, Escape, an outside click and the close button do nothing and the button is hidden.
  dismissible?: boolean;
  className?: string;
  children?: ReactNode;
  // Where the focus goes when the dialog opens (default: the first focusable element).
  onOpenAutoFocus?: (event: Event) => void;
  titleHidden?: boolean;
}

const CONTROLS = 'button, input, select, textarea, summary, a[href], [tabindex]:not([tabindex="-1"])';
const label = (el: Element) => (el.getAttribute("aria-label") ?? el.textContent ?? "").trim();

// Keeps the focus on a control of the dialog. When the control holding it leaves the page (a view
// drawn anew) or is switched off, the engine hands the focus to the dialog itself or to the
// document, and the focus ring is drawn around the whole dialog. It goes back to the newest
// control the author used that the dialog still shows, or shows again under the same name (the
// button that started an action, drawn anew once it ends), else to the first enabled control;
// while every control is off, once one is on again.
function useFocusOnControls(content: HTMLElement | null) {
  useEffect(() => {
    if (!content) return;
    const used: { el: Element; tag: string; name: string }[] = [];
    // In the Tab order only: a tab that is not selected is out of it, and focusing one selects it.
    const usable = (el: Element) =>
      el instanceof HTMLElement &&
      el.tabIndex >= 0 &&
      el.isConnected &&
      content.contains(el) &&
      !el.matches(":disabled") &&
      el.closest("[hidden], [inert]") === null;
    const lost = () => {
      const active = document.activeElement;
      return active === null || active === document.body || active === content;
    };
    const restore = () => {
      if (!content.isConnected || !lost()) return;
      const controls = [...content.querySelectorAll(CONTROLS)].filter(usable);
      let target: Element | undefined;
      for (let i = used.length - 1; i >= 0 && !target; i--) {
        const { el, tag, name } = used[i];
        target = usable(el) ? el : controls.find((c) => c.tagName === tag && name !== "" && label(c) === name);
      }
      target ??= controls[0];
      if (target instanceof HTMLElement) target.focus();
    };
    // A click on the dialog's text focuses the dialog: that is the author's doing, and moving the
    // focus then would end a selection being made.
    let pointer = false;
    const onPointerDown = () => {
      pointer = true;
      setTimeout(() => (pointer = false));
    };
    const onFocusIn = (event: FocusEvent) => {
      const el = event.target;
      if (el === content) {
        if (!pointer) restore();
      }
      else if (el instanceof Element && el.matches(CONTROLS)) {
        const at = used.findIndex((u) => u.el === el);
        if (at >= 0) used.splice(at, 1);
        used.push({ el, tag: el.tagName, name: label(el) });
        if (used.length > 20) used.shift();
      }
    };
    const onFocusOut = (event: FocusEvent) => {
      if (event.relatedTarget === null) setTimeout(restore);
    };
    content.addEventListener("pointerdown", onPointerDown, true);
    content.addEventListener("focusin", onFocusIn);
    content.addEventListener("focusout", onFocusOut);
    const observer = new MutationObserver(() => {
      if (lost() && !pointer) restore();
    });
    observer.observe(content, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "hidden"] });
    return () => {
      content.removeEventListener("pointerdown", onPointerDown, true);
      content.removeEventListener("focusin", onFocusIn);
      content.removeEventListener("focusout", onFocusOut);
      observer.disconnect();
    };
  }, [content]);
}

export function Modal({
  open = true,
  onClose,
  title,
  description,
  dismissible = true,
  className,
  children,
  onOpenAutoFocus,
  titleHidden,
}: ModalProps) {
  const block = (event: Event) => {
    if (!dismissible) event.preventDefault();
  };
  const [content, setContent] = useState<HTMLDivElement | null>(null);
  useFocusOnControls(content);
  return (
    <DialogPrimitive.Root
      open={open}
      onOpenChange={(next) => {
        if (!next && dismissible) onClose();
      }}
    >
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay data-slot="dialog-overlay" className="dialog-overlay" />
        <DialogPrimitive.Content
          ref={setContent}
          data-slot="dialog-content"
          className={join("dialog-content", className)}
          onEscapeKeyDown={block}
          onPointerDownOutside={block}
          onInteractOutside={block}
          onOpenAutoFocus={onOpenAutoFocus}
          {...(description === undefined ? { "aria-describedby": undefined } : {})}
        >
          <DialogPrimitive.Title data-slot="dialog-title" className={join("dialog-title", titleHidden && "visually-hidden")}>
            {title}
          </DialogPrimitive.Title>
          {description !== undefined && (
            <DialogPrimitive.Description data-slot="dialog-description" className="dialog-description">
              {description}
            </DialogPrimitive.Description>
          )}
          {children}
          {dismissible && (
            <DialogPrimitive.Close asChild>
              <Button variant="ghost" size="icon-sm" className="dialog-close" aria-label="关闭">
                <X aria-hidden="true" />
              </Button>
            </DialogPrimitive.Close>
          )}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}

export function Tabs(props: ComponentPropsWithoutRef<typeof TabsPrimitive.Root>) {
  return <TabsPrimitive.Root data-slot="tabs" {...props} />;
}

export function TabsList(props: ComponentPropsWithoutRef<typeof TabsPrimitive.List>) {
  return <TabsPrimitive.List data-slot="tabs-list" {...props} />;
}

export function TabsTrigger(props: ComponentPropsWithoutRef<typeof TabsPrimitive.Trigger>) {
  return <TabsPrimitive.Trigger data-slot="tabs-trigger" {...props} />;
}

export function TabsContent(props: ComponentPropsWithoutRef<typeof TabsPrimitive.Content>) {
  return <TabsPrimitive.Content data-slot="tabs-content" {...props} />;
}

// UTF-16 code units, as every count the author sees is measured.
export const units = (text: string) => text.length;

// A local zh-CN date, and date and time, of a Unix time in milliseconds.
export const localDate = (ms: number) => new Date(ms).toLocaleDateString("zh-CN");
export const localDateTime = (ms: number) =>
  new Date(ms).toLocaleString("zh-CN", { year: "numeric", month: "numeric", day: "numeric", hour: "2-digit", minute: "2-digit" });
export const isoTime = (ms: number) => new Date(ms).toISOString();
