import { useRef } from "react";

// The newest value for code that runs after an await.
export function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
