import { Component, type ErrorInfo, type ReactNode } from "react";
import { reportError } from "../lib/errors";
import { Button } from "./ui/basic";

interface State {
  error: Error | null;
}

/** Keeps a drawing fault from blanking the window: reports it and offers to draw again. */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    reportError("Unhandled UI error", error, { context: { componentStack: info.componentStack ?? null } });
  }

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div role="alert" className="flex flex-1 flex-col items-center justify-center gap-3 p-6 text-center">
        <h1 className="text-base font-semibold">Something went wrong</h1>
        <p className="text-sm text-zinc-400">{this.state.error.message || "An unexpected error occurred."}</p>
        <Button variant="primary" onClick={() => this.setState({ error: null })}>
          Try Again
        </Button>
      </div>
    );
  }
}
