import { Play } from "lucide-react";
import type { Part } from "../types";
import { Button } from "../ui";
import { formatClock } from "./clock";

export interface TrackListProps {
  parts: Part[];
  // The part being played, empty when none.
  playing: string;
  position: number;
  disabled: boolean;
  onPlay: (part: Part) => void;
}

export function TrackList({ parts, playing, position, disabled, onPlay }: TrackListProps) {
  return (
    <ul className="tracks">
      {parts.map((part) => (
        <li className="track" key={part.id}>
          <Button
            variant="ghost"
            size="icon-xs"
            className="play"
            aria-label={`试听${part.name}`}
            disabled={disabled}
            onClick={() => onPlay(part)}
          >
            <Play aria-hidden="true" />
          </Button>
          <div className="track-name">{part.name}</div>
          <div className="track-time">
            {playing === part.id && `${formatClock(position)} / `}
            {formatClock(part.durationMs)}
          </div>
        </li>
      ))}
    </ul>
  );
}
