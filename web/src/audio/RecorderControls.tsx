import { Mic, Pause, Play, Square } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, voiceApi } from "../api";
import type { Article } from "../types";
import type { Workspace } from "../workspace/actions";
import { useWorkspaceState } from "../workspace/store";
import { Button } from "../ui";
import { formatClock } from "./clock";

export interface RecorderControlsProps {
  article: Article;
  workspace: Workspace;
  // Reads the article's pending recording and its parts again.
  reload: () => Promise<void>;
}

export function RecorderControls({ article, workspace, reload }: RecorderControlsProps) {
  const { mediaTask, locked, pending } = useWorkspaceState(workspace);
  const id = article.id;
  // Set from a successful start until the stop step: that, not the task label, is "recording" here.
  const [startAt, setStartAt] = useState<number | null>(null);
  const [elapsed, setElapsed] = useState(0);
  const [paused, setPaused] = useState(false);
  const [busy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const [failure, setFailure] = useState<string | null>(null);
  const recording = startAt !== null;

  const setBusy = (value: boolean) => {
    busyRef.current = value;
    setBusyState(value);
  };

  useEffect(() => {
    if (startAt === null || paused) return;
    const timer = setInterval(() => setElapsed(Date.now() - startAt), 250);
    return () => clearInterval(timer);
  }, [startAt, paused]);

  const start = async () => {
    if (busyRef.current || workspace.state.mediaTask !== null) return;
    workspace.setMediaTask("recording");
    workspace.clearError();
    setBusy(true);
    setStartAt(null);
    setElapsed(0);
    setPaused(false);
    setFailure(null);
    try {
      await voiceApi.start(id, (message) => setFailure(String(message)));
      setStartAt(Date.now());
    } catch (error) {
      workspace.showError(errorText(error));
      // The core may have kept a pending recording while undoing the start: read it again, so
      // the banner shows it instead of "开始录音".
      await reload().catch(() => undefined);
      workspace.setMediaTask(null);
    } finally {
      setBusy(false);
    }
  };

  const stop = useCallback(async () => {
    if (busyRef.current) return;
    setBusy(true);
    workspace.clearError();
    workspace.setMediaTask("savingRecording");
    setStartAt(null);
    setPaused(false);
    let failed = false;
    try {
      await voiceApi.stop(id);
    } catch (error) {
      failed = true;
      workspace.showError(errorText(error));
    }
    try {
      // Also after a failed stop: the parts show what the core kept.
      await reload();
    } catch (error) {
      if (!failed) workspace.showError(errorText(error));
    } finally {
      setBusy(false);
      workspace.setMediaTask(null);
    }
  }, [workspace, reload, id]);

  // The recorder ended on its own: stop once nothing else is in progress; the stop reports why.
  useEffect(() => {
    if (failure !== null && startAt !== null && !busy) void stop();
  }, [failure, startAt, busy, stop]);

  const togglePause = async () => {
    if (busyRef.current || startAt === null) return;
    const next = !paused;
    setBusy(true);
    try {
      await voiceApi.pause(id, next);
      if (next) {
        setElapsed(Date.now() - startAt);
      } else {
        // Move the start so the clock continues from the frozen value.
        setStartAt(Date.now() - elapsed);
      }
      setPaused(next);
    } catch (error) {
      workspace.showError(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  if (recording) {
    return (
      <div className="recording" data-paused={paused ? "true" : "false"}>
        <span className="recording-status" role="status">
          <span className="dot" aria-hidden="true" />
          {paused ? "已暂停" : "录音中"}
        </span>
        <div className="clock">{formatClock(elapsed)}</div>
        <Button variant="outline" size="sm" disabled={busy} onClick={togglePause}>
          {paused ? <Play aria-hidden="true" /> : <Pause aria-hidden="true" />}
          {paused ? "继续录音" : "暂停录音"}
        </Button>
        <Button variant="outline" size="sm" disabled={busy} onClick={stop}>
          <Square aria-hidden="true" fill="currentColor" />
          停止录音
        </Button>
      </div>
    );
  }
  if (busy) {
    return (
      <span className="hint" role="status">
        {mediaTask === "recording" ? "正在打开麦克风…" : "正在保存录音…"}
      </span>
    );
  }
  if (article.pendingRecording) return null;
  return (
    <Button
      variant="outline"
      size="sm"
      className="record-button"
      disabled={mediaTask !== null || locked || pending}
      onClick={start}
    >
      <Mic aria-hidden="true" />
      开始录音
    </Button>
  );
}
