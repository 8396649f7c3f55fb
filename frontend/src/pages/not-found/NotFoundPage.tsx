import { ArrowLeft, House } from "lucide-react";
import { useNavigate } from "react-router";
import { Button } from "../../components/ui/button";
import { useTranslation } from "../../lib/i18n-react";

export function NotFoundPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <main className="quill-fade-in flex min-h-screen flex-col items-center justify-center gap-4 p-6 text-center">
      <div className="text-8xl font-black text-foreground/10 select-none">404</div>
      <h1 className="text-2xl font-semibold">{t("notFound.title")}</h1>
      <p className="max-w-sm text-muted-foreground">{t("notFound.subtitle")}</p>
      <div className="mt-2 flex gap-3">
        <Button variant="secondary" onClick={() => void navigate(-1)}>
          <ArrowLeft className="size-4" />
          {t("notFound.goBack")}
        </Button>
        <Button onClick={() => void navigate("/")}>
          <House className="size-4" fill="currentColor" />
          {t("notFound.goHome")}
        </Button>
      </div>
    </main>
  );
}
