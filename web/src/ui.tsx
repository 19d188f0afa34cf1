// The component kinds every view is built from. Each exposes its kind through data-slot and
// its variant and size through data-variant and data-size, which the style sheet uses as hooks.
import * as DialogPrimitive from "@radix-ui/react-dialog";
import * as TabsPrimitive from "@radix-ui/react-tabs";
import { LoaderCircle, X } from "lucide-react";
import { forwardRef } from "react";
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
